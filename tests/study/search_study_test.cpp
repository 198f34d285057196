// [study.search] as a user runs it: a boundary search on the real model
// agrees with a fine grid, a finished search runs nothing more, and a search
// table that cannot be read is refused with where and why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_test_support.hpp"

namespace {

using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::TempDir;
using cpchsim::test_support::write_text;
using ::testing::HasSubstr;

const std::string base = R"([run]
duration = 20.0

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
seed = 11
)";

const std::string boundary = base + R"([study.search]
key = "src.Interarrival Time"
values = { from = 2, to = 40, step = 1 }
find = "boundary"
measure = "loss_ratio"
at_most = 0.1
seek = "smallest"
)";

// The smallest "Interarrival Time" with loss at most 10 %: the search's
// bracket holds the crossing that a grid of the values around it, with
// more replications, interpolates; and the search ran fewer runs than that
// grid over the whole range would.
TEST(SearchStudy, BoundaryAgreesWithAFineGrid) {
    TempDir dir;
    write_text(dir / "b.toml", boundary);
    const auto searched = run_cpchsim({"study", "b.toml", "--jobs", "4"}, dir.path());
    ASSERT_EQ(searched.status, 0) << searched.err;
    std::smatch found;
    const std::regex bracket(R"(lies in \[(\d+), (\d+)\]; (\d+) runs at)");
    ASSERT_TRUE(std::regex_search(searched.out, found, bracket)) << searched.out;
    const int low = std::stoi(found[1]), high = std::stoi(found[2]), runs = std::stoi(found[3]);
    EXPECT_LT(runs, 39 * 40) << "a grid of 40 replications at every value";

    write_text(dir / "g.toml",
               base + fmt::format("replications = 40\n[study.vary]\n\"src.Interarrival Time\" = "
                                  "{{ from = {}, to = {}, step = 1 }}\n",
                                  std::max(2, low - 2), high + 2));
    const auto grid = run_cpchsim({"study", "g.toml", "--jobs", "4", "--quiet"}, dir.path());
    ASSERT_EQ(grid.status, 0) << grid.err;
    const auto measures = run_cpchsim({"results", "g.db", "--measures", "--format", "json"}, dir.path());
    ASSERT_EQ(measures.status, 0) << measures.err;
    std::map<int, double> loss;
    for (const auto& row : nlohmann::json::parse(measures.out))
        loss[row["src.Interarrival Time"].get<int>()] = row["loss_ratio"].get<double>();
    // Loss falls as the interarrival grows: the first crossing below 0.1,
    // linearly between its two values.
    std::optional<double> crossing;
    for (auto it = loss.begin(); std::next(it) != loss.end() && !crossing; ++it) {
        const auto next = std::next(it);
        if (it->second > 0.1 && next->second <= 0.1)
            crossing = it->first + (it->second - 0.1) / (it->second - next->second);
    }
    ASSERT_TRUE(crossing) << measures.out;
    EXPECT_GE(*crossing, low);
    EXPECT_LE(*crossing, high);
}

// A finished search, started again, finds nothing left to run; results
// shows the same answer as the study printed.
TEST(SearchStudy, AFinishedSearchRunsNothingMore) {
    TempDir dir;
    write_text(dir / "p.toml", base + R"([study.search]
key = "src.Interarrival Time"
values = { from = 1, to = 12, step = 1 }
find = "peak"
measure = "S"
)");
    const auto before = run_cpchsim({"study", "p.toml", "--status"}, dir.path());
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_THAT(before.out, ::testing::ContainsRegex("total +0 +0 +0 +25\n")) << "5 values, 5 runs each";
    const auto first = run_cpchsim({"study", "p.toml", "--jobs", "4"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("S is highest at src.Interarrival Time = "));
    // Nothing is missing once it has finished; before, its first step is.
    const auto status = run_cpchsim({"study", "p.toml", "--status"}, dir.path());
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, ::testing::ContainsRegex("total +[0-9]+ +0 +0 +0\n"));
    const auto again = run_cpchsim({"study", "p.toml", "--jobs", "4"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("cpchsim: 0 runs done now"));
    EXPECT_EQ(again.out, first.out);
    const auto results = run_cpchsim({"results", "p.db"}, dir.path());
    ASSERT_EQ(results.status, 0) << results.err;
    EXPECT_THAT(results.out, HasSubstr(first.out));
    // The report says it too, with the runs it rests on.
    const auto report = run_cpchsim({"report", "p.db", "--out", "report"}, dir.path());
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string page = cpchsim::test_support::read_text(dir / "report" / "index.html");
    EXPECT_THAT(page, HasSubstr("<h2>Search</h2>"));
    EXPECT_THAT(page, HasSubstr("S is highest at src.Interarrival Time = "));
    EXPECT_THAT(page, HasSubstr("The search chose each value's replications"));
}

// A PROCESS.SCALAR no run writes is refused once the first runs show it.
TEST(SearchStudy, AMeasureNoRunWritesIsRefusedAfterTheFirstStep) {
    TempDir dir;
    std::string text = boundary;
    text.replace(text.find("measure = \"loss_ratio\""), 22, "measure = \"queue.Packets lots\"");
    write_text(dir / "b.toml", text);
    const auto outcome = run_cpchsim({"study", "b.toml", "--jobs", "2"}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err,
                HasSubstr("[study.search] measures \"queue.Packets lots\", which no run wrote; did "
                          "you mean \"queue.Packets lost\""));
}

struct BadSearch {
    std::string name;
    std::string from;  // a line of the boundary search's table...
    std::string to;    // ... written as this
    std::string fault;
};

void PrintTo(const BadSearch& c, std::ostream* os) { *os << c.name; }

class BadSearches : public ::testing::TestWithParam<BadSearch> {};

TEST_P(BadSearches, AreRefusedWithWhereAndWhy) {
    const BadSearch& c = GetParam();
    std::string text = boundary;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    TempDir dir;
    write_text(dir / "b.toml", text);
    const auto outcome = run_cpchsim({"check", "b.toml"}, dir.path());
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_THAT(outcome.err, HasSubstr("b.toml:"));
    EXPECT_THAT(outcome.err, HasSubstr(c.fault));
}

INSTANTIATE_TEST_SUITE_P(
    Search, BadSearches,
    ::testing::Values(
        BadSearch{"UnknownFind", "find = \"boundary\"", "find = \"edge\"", "\"boundary\" or \"peak\""},
        BadSearch{"NoBound", "at_most = 0.1\n", "", "one of \"at_most\" or \"at_least\""},
        BadSearch{"TwoBounds", "at_most = 0.1\n", "at_most = 0.1\nat_least = 0.2\n", "one of \"at_most\""},
        BadSearch{"BadSeek", "seek = \"smallest\"", "seek = \"lowest\"", "\"smallest\" or \"largest\""},
        BadSearch{"TextValues", "values = { from = 2, to = 40, step = 1 }", "values = [\"a\", \"b\"]",
                  "must be numbers"},
        BadSearch{"Unordered", "values = { from = 2, to = 40, step = 1 }", "values = [4, 2, 8]",
                  "increasing order"},
        BadSearch{"WithReplications", "seed = 11\n", "seed = 11\nreplications = 3\n",
                  "chooses its replications"},
        BadSearch{"MaxBelowStep", "seek = \"smallest\"\n", "seek = \"smallest\"\nstep = 10\nmax = 5\n",
                  "\"max\" = 5 is below \"step\" = 10"},
        BadSearch{"UnknownKey", "seek = \"smallest\"\n", "seek = \"smallest\"\nbound = 3\n",
                  "unknown key \"bound\" in [study.search]"},
        BadSearch{"UnknownMeasure", "measure = \"loss_ratio\"", "measure = \"loss_ration\"",
                  "no derived measure; did you mean \"loss_ratio\""},
        BadSearch{"UnknownAttribute", "key = \"src.Interarrival Time\"", "key = \"src.Interarival Time\"",
                  "Interarrival Time"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
