// The designs of a study file beyond the full grid, as `cpchsim study
// --status` lists their points: zips that repeat values, explicit points and
// Latin hypercube samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/host.hpp>
#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::TempDir;
using cpchsim::test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string scenario = R"([run]
duration = 1.0

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
seed = 3
)";

// Each point's "KEY=VALUE, ..." text, in the order listed.
struct Listed {
    int status = -1;
    std::string err;
    std::vector<std::map<std::string, std::string>> points;
};

// Writes the base scenario with the study text added, lists it with --status and reads the points
// back from standard output. The status and the error text are returned unchecked, so the same
// helper serves accepted and refused studies.
Listed list_points(const std::string& study) {
    TempDir dir;
    write_text(dir / "s.toml", scenario + study);
    const auto outcome = run_cpchsim({"study", (dir / "s.toml").string(), "--status"}, dir.path());
    Listed listed{outcome.status, outcome.err, {}};
    // Asking for the status must not create the study's database.
    EXPECT_FALSE(fs::exists(dir / "s.db"));
    // A key may contain spaces, as "src.Interarrival Time" does, but a value ends at the first
    // comma or space. Text values with a space in them would be read back cut short.
    const std::regex pair(R"(([a-zA-Z_ .]+)=([^, ]+))");
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("point", 0) == 0 || line.rfind("total", 0) == 0 || line.find('=') == std::string::npos)
            continue;
        std::map<std::string, std::string> point;
        // Because spaces are allowed in a key, the match also takes the blank after the preceding
        // comma; it is stripped so that at("src.count") finds the key.
        for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m)
            point[(*m)[1].str().substr((*m)[1].str().find_first_not_of(' '))] = (*m)[2];
        listed.points.push_back(point);
    }
    return listed;
}

TEST(Designs, ZipKeysMayRepeatValuesButNotWholePoints) {
    // The lists are paired by position: (1, 24), (1, 48), (4, 24). Each key repeats a value, yet
    // no two pairs are equal. In the second study the first and third pairs are both (1, 24).
    const auto listed = list_points(R"([[study.zip]]
"src.count" = [1, 1, 4]
"src.Interarrival Time" = [24, 48, 24]
)");
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(listed.points.size(), 3u);
    EXPECT_EQ(listed.points[1].at("src.count"), "1");
    EXPECT_EQ(listed.points[1].at("src.Interarrival Time"), "48");

    const auto repeated = list_points(R"([[study.zip]]
"src.count" = [1, 4, 1]
"src.Interarrival Time" = [24, 48, 24]
)");
    EXPECT_EQ(repeated.status, 1);
    EXPECT_THAT(repeated.err, HasSubstr("s.toml:15:22:"));
    EXPECT_THAT(repeated.err, HasSubstr("has the point (src.count = 1, src.Interarrival Time = 24) twice"));
    // A [study.vary] key still may not repeat a value.
    EXPECT_THAT(list_points("[study.vary]\n\"src.count\" = [1, 1]\n").err,
                HasSubstr("has the value 1 twice"));
}

TEST(Designs, ExplicitPointsAreTakenInTheOrderWrittenAndCheckedLikeSet) {
    const auto listed = list_points(R"(replications = 2
[[study.points]]
"src.count" = 4
"run.tie_order" = "lifo"
[[study.points]]
"src.count" = 1
"run.tie_order" = "fifo"
)");
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Two replications do not double the list: it has one line for each point. The point with
    // count 4 comes first, which shows that points are not sorted by value.
    ASSERT_EQ(listed.points.size(), 2u);
    EXPECT_EQ(listed.points[0].at("src.count"), "4");
    EXPECT_EQ(listed.points[1].at("run.tie_order"), "fifo");
    struct Bad {
        std::string study;
        std::string message;
    };
    // In turn: a later entry with a key the first lacks, a later entry without a key the first
    // has, a misspelt attribute answered with the right name, and a value outside its range.
    for (const auto& bad : std::vector<Bad>{
             {"[[study.points]]\n\"src.count\" = 4\n[[study.points]]\n\"run.tie_order\" = \"lifo\"\n",
              "is not a key of the first [[study.points]] entry"},
             {"[[study.points]]\n\"src.count\" = 4\n\"run.tie_order\" = \"lifo\"\n[[study.points]]\n"
              "\"src.count\" = 1\n",
              "has no \"run.tie_order\""},
             {"[[study.points]]\n\"queue.waiting_tme\" = 2.0\n", "waiting_time"},
             {"[[study.points]]\n\"src.count\" = 0\n", "out of range"},
         }) {
        const auto outcome = list_points(bad.study);
        EXPECT_EQ(outcome.status, 1) << bad.study;
        EXPECT_THAT(outcome.err, HasSubstr(bad.message)) << bad.study;
    }
}

const std::string sample = R"([study.sample]
points = 10
"queue.waiting_time" = { from = 0.5, to = 4.5 }
"src.count" = { from = 1, to = 20 }
)";

TEST(Designs, LatinHypercubePointsFillEveryStratumOnceAndFollowTheSeed) {
    const auto listed = list_points(sample);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(listed.points.size(), 10u);
    std::set<int> waiting_strata;
    std::set<int> count_strata;
    for (const auto& point : listed.points) {
        const double waiting = std::stod(point.at("queue.waiting_time"));
        const int count = std::stoi(point.at("src.count"));
        EXPECT_GE(waiting, 0.5);
        EXPECT_LT(waiting, 4.5);
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 20);
        // The range of 4.0 is cut into ten strata 0.4 wide, so a waiting time of 2.3 lies in
        // stratum 4. Ten points that give ten different strata must fill each one exactly once.
        waiting_strata.insert(static_cast<int>(std::floor((waiting - 0.5) / 0.4)));
        count_strata.insert((count - 1) / 2);  // 20 whole values, 2 per stratum
    }
    EXPECT_EQ(waiting_strata.size(), 10u);
    EXPECT_EQ(count_strata.size(), 10u);
    // The documented rule, redone here from the runs' engine: per key, the
    // strata shuffled, then one uniform per point.
    cpchsim::RandomStream random(3);
    // One stream serves both keys, in the order they are written in the study: all draws for
    // waiting_time come before those for src.count. Swapping the keys, or drawing in another
    // order, would change every expected value.
    std::vector<std::vector<double>> shares(2);
    for (auto& key : shares) {
        std::vector<int> strata(10);
        for (int i = 0; i < 10; ++i) strata[i] = i;
        // A Fisher-Yates shuffle from the last place down: i runs from 9 to 1, because the
        // decrement follows the comparison, and each step draws one of the first i + 1 places.
        for (std::size_t i = strata.size(); i-- > 1;) std::swap(strata[i], strata[random.below(i + 1)]);
        // A stratum and a uniform number become a share of the whole range: stratum 4 with 0.5
        // gives 0.45, which is a waiting time of 0.5 + 4.0 * 0.45 = 2.3.
        for (const int stratum : strata) key.push_back((stratum + random.uniform01()) / 10.0);
    }
    for (std::size_t j = 0; j < 10; ++j) {
        EXPECT_EQ(listed.points[j].at("queue.waiting_time"), fmt::format("{:.6g}", 0.5 + 4.0 * shares[0][j]));
        // The factor is 20, the number of whole values from 1 to 20, and the cast cuts off the
        // fraction. A share below 1 stays below 21, so 20 is the largest result.
        EXPECT_EQ(listed.points[j].at("src.count"), std::to_string(static_cast<int>(1 + 20 * shares[1][j])));
    }
    // The same seed gives the same points; another seed others.
    EXPECT_EQ(list_points(sample).points, listed.points);
    // The seed is inserted right after the [study.sample] header, so it belongs to the sample and
    // takes effect over the seed = 3 of [study].
    const auto reseeded = list_points(std::string(sample).insert(sample.find('\n') + 1, "seed = 4\n"));
    ASSERT_EQ(reseeded.status, 0) << reseeded.err;
    EXPECT_NE(reseeded.points, listed.points);
    // A key that takes texts has no numbers between two ends to draw from, and a whole-number key
    // refuses a fractional end.
    EXPECT_THAT(list_points("[study.sample]\npoints = 3\n\"run.tie_order\" = { from = 1, to = 2 }\n").err,
                HasSubstr("no range to sample"));
    EXPECT_THAT(list_points("[study.sample]\npoints = 3\n\"src.count\" = { from = 1.5, to = 2 }\n").err,
                HasSubstr("whole number"));
}

}  // namespace

namespace {

// ---- progress of a batch --------------------------------------------------------

TEST(BatchProgress, StandardErrorToAFileGetsPlainLinesUnlessQuiet) {
    TempDir dir;
    // Runs of a few tenths of a second each, one at a time.
    write_text(dir / "s.toml", R"([run]
duration = 25.0

[[process]]
name = "src"
model = "umts_source"
count = 16

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
replications = 5
)");
    const auto file = (dir / "s.toml").string();
    // With one job and a report interval shorter than a run, lines are written while runs are
    // still outstanding, which the next check needs.
    const auto outcome = run_cpchsim({"study", file, "--jobs", "1", "--progress-every", "0.05"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err,
                ::testing::ContainsRegex("cpchsim: [0-4] of 5 runs  0 failed  0 flagged  [0-9.]+ "
                                         "runs/s  (--|[0-9]+:[0-9][0-9]) left\n"));
    // No time left before three runs per job have ended.
    EXPECT_THAT(outcome.err,
                Not(::testing::ContainsRegex("cpchsim: [0-2] of 5 runs[^\n]* [0-9]+:[0-9][0-9] left")));
    // A carriage return would redraw a line in place, which suits a terminal but not a file.
    EXPECT_THAT(outcome.err, Not(HasSubstr("\r")));
    // Removing the database makes the second command start afresh, so its silence is tested on a
    // batch that has runs to do.
    fs::remove(dir / "s.db");
    const auto quiet =
        run_cpchsim({"study", file, "--jobs", "1", "--progress-every", "0.05", "--quiet"}, dir.path());
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
