// Runs that reached their end but are not sound (model errors here) as a
// user meets them: `cpchsim run`, `cpchsim study`, `cpchsim results` and the
// report, on a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::app::testing::read_text;
using cpchsim::app::testing::run_cpchsim;
using cpchsim::app::testing::TempDir;
using cpchsim::app::testing::write_text;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A queue fed by one source, and a source `a` feeding another source `b`:
// every packet `b` receives is a model error (a source has no input), so a
// run is flagged whenever `a` sends in its second of simulated time. With
// "Interarrival Time" 100000 (a mean wait of a minute) it does not, and the
// run is sound.
const std::string fed_source_study = R"([run]
duration = 1.0

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[[process]]
name = "a"
model = "umts_source"

[[process]]
name = "b"
model = "umts_source"

[[connection]]
from = "src"
to = "queue"

[[connection]]
from = "a"
to = "b"

[study]
seed = 3
replications = 3
[study.vary]
"a.Interarrival Time" = [12, 100000]
)";

std::string query_one(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return value;
}

TEST(FlaggedRuns, ARunWithModelErrorsEndsWithStatusTwoAndSaysSo) {
    TempDir dir;
    write_text(dir / "s.toml", fed_source_study);
    const auto outcome = run_cpchsim(
        {"run", "s.toml", "--quiet", "--out", "out", "--set", "a.Interarrival Time=12"}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("completed with model errors: reached the duration"));
    EXPECT_THAT(outcome.err, HasSubstr("its results are not to be trusted"));
    const auto run = nlohmann::json::parse(read_text(dir / "out" / "run.json"));
    EXPECT_EQ(run["end"]["status"], "model errors");
    EXPECT_EQ(run["end"]["exit_status"], 2);
    EXPECT_GT(run["model_errors"].get<int>(), 100);
}

TEST(FlaggedRuns, AreStoredFlaggedLeftOutOfTheSummaryAndCountedPerPoint) {
    TempDir dir;
    write_text(dir / "s.toml", fed_source_study);
    const auto study = run_cpchsim({"study", "s.toml", "--jobs", "2"}, dir.path());
    EXPECT_EQ(study.status, 2) << study.err;
    EXPECT_THAT(study.err, HasSubstr("0 failed, 3 flagged"));
    EXPECT_THAT(study.err, HasSubstr("cpchsim: 3 runs flagged"));
    const fs::path db = dir / "s.db";
    EXPECT_EQ(query_one(db, "SELECT count(*) FROM run WHERE status = 'model_errors'"), "3");
    // The first messages and a count, never all of them.
    EXPECT_EQ(query_one(db, "SELECT max(n) FROM (SELECT count(*) AS n FROM message GROUP BY run_id)"), "100");
    EXPECT_THAT(query_one(db, "SELECT text FROM message WHERE kind = 'note' LIMIT 1"),
                HasSubstr("more messages not kept"));

    const auto status = run_cpchsim({"study", "s.toml", "--status"}, dir.path());
    EXPECT_THAT(status.out, ContainsRegex("a.Interarrival Time=12 +0 +3 +0 +0"));

    // The summary holds the sound point only; the flagged one is listed.
    const auto csv = run_cpchsim({"results", db.string(), "--format", "csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_THAT(csv.out, HasSubstr("100000,derived,throughput S,3,"));
    EXPECT_THAT(csv.out, Not(HasSubstr("\n12,")));
    const auto table = run_cpchsim({"results", db.string()});
    EXPECT_THAT(table.out, HasSubstr("3 flagged runs are left out of the rows above"));
    EXPECT_THAT(table.out, HasSubstr("  a.Interarrival Time=12: 3\n"));
    EXPECT_THAT(table.out, HasSubstr("model errors: "));
    EXPECT_THAT(table.out, HasSubstr("reproduce with: cpchsim run"));
    const auto json = nlohmann::json::parse(run_cpchsim({"results", db.string(), "--format", "json"}).out);
    ASSERT_EQ(json["flagged"].size(), 3u);
    EXPECT_EQ(json["flagged"][0]["status"], "model_errors");
    EXPECT_THAT(json["flagged"][0]["command_line"].get<std::string>(), HasSubstr("--seed"));
    EXPECT_EQ(json["flagged_per_point"][0]["flagged"], 3);
    EXPECT_EQ(json["include_flagged"], false);

    // --include-flagged counts them in, marked.
    const auto included = run_cpchsim({"results", db.string(), "--format", "csv", "--include-flagged"});
    EXPECT_THAT(included.out, HasSubstr("\n12,derived,throughput S,3,"));
    EXPECT_THAT(included.out, HasSubstr(",3\n"));  // the flagged column of the point

    // The report leaves them out too and lists them.
    const auto report = run_cpchsim({"report", db.string(), "--out", "rep"}, dir.path());
    EXPECT_EQ(report.status == 0 || report.status == 2, true) << report.err;
    EXPECT_THAT(report.out, HasSubstr("3 runs flagged"));
    const std::string page = read_text(dir / "rep" / "index.html");
    EXPECT_THAT(page, HasSubstr("3 succeeded, 3 flagged, 0 failed, 0 missing"));
    EXPECT_THAT(page, HasSubstr("Flagged runs are left out of the figures and the summary"));
    EXPECT_THAT(page,
                HasSubstr("Flagged runs per point (left out):</p>\n<ul class=\"flagged-points\">\n<li>"));
    EXPECT_THAT(page, HasSubstr("12: 3</li>"));
    EXPECT_THAT(page, Not(HasSubstr("<tr class=\"flagged\"><td>12</td>")));

    // Resuming keeps them: a flagged run is the same on every rerun.
    const auto again = run_cpchsim({"study", "s.toml"}, dir.path());
    EXPECT_EQ(again.status, 2);
    EXPECT_THAT(again.err, HasSubstr("0 runs done now"));
}

// A precision study whose runs are all flagged stops each point after its
// first round and says why, instead of adding a run per round up to max.
TEST(FlaggedRuns, APrecisionPointWithoutASoundRunGetsNoMoreRounds) {
    TempDir dir;
    std::string text = fed_source_study;
    text.replace(
        text.find("replications = 3"), 16,
        "[study.precision]\nscalars = [\"throughput S\"]\nrelative_half_width = 0.001\nmin = 3\nmax = 40");
    write_text(dir / "s.toml", text);
    const auto study = run_cpchsim({"study", "s.toml", "--quiet"}, dir.path());
    EXPECT_EQ(study.status, 2) << study.err;
    EXPECT_THAT(study.err,
                HasSubstr("{\"a.Interarrival Time\":12} gets no more replications: none of its 3 runs"));
    EXPECT_EQ(query_one(dir / "s.db",
                        "SELECT count(*) FROM run r JOIN point_value v ON v.point_id = r.point_id "
                        "WHERE v.value = 12"),
              "3");
}

}  // namespace
