// Runs that reached their end but are not sound (model errors here) as a
// user meets them: `cpchsim run`, `cpchsim study`, `cpchsim results` and the
// report, on a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/results.hpp>
#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::test_support::read_text;
using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::TempDir;
using cpchsim::test_support::write_text;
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

// Source `a` feeds source `b` from its start on, so a run is flagged when
// `a` starts within the second; its start is drawn from two distributions.
// With seed 3 the sound replications are 0, 3 and 4 at "uniform(0, 2)" and 2
// and 3 at "normal(1, 0.5)": one seed shared, unequal counts.
const std::string drawn_start_study = R"toml([run]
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
[process.attributes]
"Interarrival Time" = 12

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
replications = 5
[study.vary]
"a.start" = ["uniform(0, 2)", "normal(1, 0.5)"]
)toml";

struct ExpectedDifference {
    std::string method;
    std::size_t n = 0;
    double difference = 0.0;
    double half_width = 0.0;
};

double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

double variance_of(const std::vector<double>& values) {
    const double mean = mean_of(values);
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    return squares / static_cast<double>(values.size() - 1);
}

// The difference worked out from the runs' values by seed: paired Student t
// over the shared seeds when there are two or more, else Welch's interval
// with the Welch-Satterthwaite degrees of freedom.
ExpectedDifference expected_difference(const std::map<std::string, double>& at,
                                       const std::map<std::string, double>& base) {
    std::vector<double> pairs, a, b;
    for (const auto& [seed, value] : at) {
        a.push_back(value);
        if (base.count(seed) != 0) pairs.push_back(value - base.at(seed));
    }
    for (const auto& [seed, value] : base) b.push_back(value);
    if (pairs.size() >= 2) {
        const double n = static_cast<double>(pairs.size());
        return {"paired", pairs.size(), mean_of(pairs),
                cpchsim::study::student_t_quantile(0.95, static_cast<std::int64_t>(pairs.size())) *
                    std::sqrt(variance_of(pairs) / n)};
    }
    const double va = variance_of(a) / static_cast<double>(a.size());
    const double vb = variance_of(b) / static_cast<double>(b.size());
    const double nu =
        (va + vb) * (va + vb) /
        (va * va / static_cast<double>(a.size() - 1) + vb * vb / static_cast<double>(b.size() - 1));
    return {"welch", a.size(), mean_of(a) - mean_of(b),
            cpchsim::study::student_t_quantile_dof(0.95, nu) * std::sqrt(va + vb)};
}

// --compare counts the runs the summary counts: flagged runs left out by
// default (here leaving one shared seed, so Welch's interval over 3 and 2
// runs) and counted in under --include-flagged (paired over all 5).
TEST(FlaggedRuns, AComparisonCountsTheRunsTheSummaryCountsWithAndWithoutIncludeFlagged) {
    TempDir dir;
    write_text(dir / "s.toml", drawn_start_study);
    ASSERT_EQ(run_cpchsim({"study", "s.toml", "--quiet"}, dir.path()).status, 2);
    // run,replication,seed,status,a.start,process,scalar,value,flagged
    std::map<std::pair<std::string, std::string>, std::map<std::string, double>> all, sound;
    const auto runs = run_cpchsim({"results", "s.db", "--runs", "--format", "csv"}, dir.path());
    for (const auto& r : cpchsim::test_support::parse_csv(runs.out)) {
        if (r.size() != 9 || r[0] == "run" || r[5] != "derived") continue;
        all[{r[4], r[6]}][r[2]] = std::stod(r[7]);
        if (r[8] == "0") sound[{r[4], r[6]}][r[2]] = std::stod(r[7]);
    }
    ASSERT_EQ(sound.at({"uniform(0, 2)", cpchsim::study::measure::throughput}).size(), 3u);
    ASSERT_EQ(sound.at({"normal(1, 0.5)", cpchsim::study::measure::throughput}).size(), 2u);
    const std::map<std::string, const char*> names = {{"G", cpchsim::study::measure::offered_load},
                                                      {"S", cpchsim::study::measure::throughput},
                                                      {"loss_ratio", cpchsim::study::measure::loss_ratio},
                                                      {"delay_slots", cpchsim::study::measure::access_delay}};
    for (const bool include : {false, true}) {
        std::vector<std::string> args = {"results", "s.db",     "--compare", "a.start=normal(1, 0.5)",
                                         "--long",  "--format", "csv"};
        if (include) args.push_back("--include-flagged");
        const auto compared = run_cpchsim(args, dir.path());
        ASSERT_EQ(compared.status, 0) << compared.err;
        const auto rows = cpchsim::test_support::parse_csv(compared.out);
        // a.start, measure, method, n, mean, baseline_mean, difference, half_width
        ASSERT_EQ(rows.size(), 1u + 4) << compared.out;
        const auto& counted = include ? all : sound;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto& row = rows[i];
            const std::string what = row[1] + (include ? " with --include-flagged" : " without");
            const auto expected = expected_difference(counted.at({"uniform(0, 2)", names.at(row[1])}),
                                                      counted.at({"normal(1, 0.5)", names.at(row[1])}));
            EXPECT_EQ(row[2], include ? "paired" : "welch") << what;
            EXPECT_EQ(row[2], expected.method) << what;
            EXPECT_EQ(row[3], std::to_string(expected.n)) << what;
            EXPECT_NEAR(std::stod(row[6]), expected.difference, 1e-12) << what;
            EXPECT_NEAR(std::stod(row[7]), expected.half_width, 1e-9 * std::max(1.0, expected.half_width))
                << what;
        }
    }
}

}  // namespace
