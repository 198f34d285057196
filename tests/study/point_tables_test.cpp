// The per-point answers of a study as a user reads them: `cpchsim results
// --measures`, `--compare`, `--where` and `--scalar`, the point_measures
// view, the order of rows and the ids of runs, on real stores made by the
// built command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/results.hpp>
#include "command_test_support.hpp"

namespace cpchsim::study {
namespace {

namespace fs = std::filesystem;
using test_support::parse_csv;
using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;

// Two loads by two tie orders, four replications of a short run.
std::string tie_order_study(const std::string& loads = "[24, 48]") {
    // The TOML is a fmt format string with one placeholder, so a literal brace added to it must be
    // doubled. Other tests edit the result by searching for its exact spelling, such as
    // `replications = 4`, `seed = 11` or `["fifo", "lifo"]`. Reword one of these and `find` gives
    // npos, on which `replace` throws. `"run.tie_order"` must also stay the last key, since one
    // test cuts the text off there.
    return fmt::format(R"([run]
duration = 1.0

[[process]]
name = "src"
model = "umts_source"
count = 2

[[process]]
name = "queue"
model = "umts_queue_cpch"
[process.attributes]
waiting_time = 2.0

[study]
seed = 11
replications = 4
[study.vary]
"src.Interarrival Time" = {}
"run.tie_order" = ["fifo", "lifo"]
)",
                       loads);
}

// Student t, two-sided 95 %, 3 degrees of freedom (four replications).
constexpr double t95_3 = 3.182446305284263;

// Rows of one SQL query, every column as text (NULL as "NULL").
std::vector<std::vector<std::string>> query(const fs::path& path, const std::string& sql) {
    // The connection lives for one call only, so temporary tables and open transactions do not
    // carry over to the next call. `sql` may hold several statements; the rows of all of them end
    // up in the same vector.
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong store path fails here instead of giving a new, empty
    // database. The mode is read-write because the schema test also alters tables through this
    // function.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    std::vector<std::vector<std::string>> rows;
    char* error = nullptr;
    // sqlite3_exec takes a plain C function pointer, so the lambda may capture nothing and reaches
    // the vector through the void pointer. It is called once per result row; returning 0 lets the
    // query go on, any other value would abort it.
    const auto add = [](void* out, int n, char** values, char**) {
        auto& rows = *static_cast<std::vector<std::vector<std::string>>*>(out);
        rows.emplace_back();
        for (int i = 0; i < n; ++i) rows.back().push_back(values[i] ? values[i] : "NULL");
        return 0;
    };
    const int status = sqlite3_exec(db, sql.c_str(), add, &rows, &error);
    // The text is copied before sqlite3_free releases it, and the connection is closed before the
    // throw below, so a failed statement leaves nothing open.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (status != SQLITE_OK) throw std::runtime_error(message);
    return rows;
}

// googletest builds a new fixture for each test, so every test starts with its own directory and
// no stores. Within a test, stores are told apart by name: study `s` is `s.toml` with its store
// `s.db` beside it.
class PointTables : public ::testing::Test {
protected:
    // Runs the study command in the test's directory, where the other helpers then look for
    // `name.db`. A second call with the same name rewrites the TOML but keeps the store, which is
    // how a test extends a study. The return type has to be void because ASSERT_EQ leaves the
    // function with a plain return.
    void make_study(const std::string& text, const std::string& name = "s") {
        write_text(dir / (name + ".toml"), text);
        const auto outcome = run_cpchsim({"study", (dir / (name + ".toml")).string(), "--quiet"}, dir.path());
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    // `args` is taken by value since the subcommand and the store path are put in front of the
    // caller's options. The outcome is returned unchecked, so that tests of refused options can
    // use it as well.
    test_support::CommandOutcome results(std::vector<std::string> args, const std::string& name = "s") {
        args.insert(args.begin(), {"results", (dir / (name + ".db")).string()});
        return run_cpchsim(args, dir.path());
    }
    // From --runs: per (load, tie order, scalar), the values by seed.
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, double>> run_values() {
        // EXPECT and not ASSERT, as ASSERT_EQ cannot be used in a function that returns a value.
        // After a failure the map may be empty, and the tests' `values.at` then throws.
        const auto runs = results({"--runs", "--format", "csv"});
        EXPECT_EQ(runs.status, 0) << runs.err;
        // run,replication,seed,status,src.Interarrival Time,run.tie_order,process,scalar,value,flagged
        std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, double>> values;
        // The size is tested first so that the indexes below stay in range for shorter lines. Only
        // rows whose process is `derived` are kept. Keying the values by seed lets two points be
        // paired run by run later.
        for (const auto& r : parse_csv(runs.out))
            if (r.size() == 10 && r[0] != "run" && r[6] == "derived")
                values[{r[4], r[5], r[7]}][r[2]] = std::stod(r[8]);
        return values;
    }
    TempDir dir;
};

// A mean with the half-width of its 95 % confidence interval: the interval runs from mean -
// half_width to mean + half_width.
struct Interval95 {
    double mean = 0.0;
    double half_width = 0.0;
};

// Student t interval of the mean, written out here so that the command's figures are checked
// against separate arithmetic. The t value is fixed for 3 degrees of freedom, so it holds for
// exactly four values. For 1, 2, 3, 4 the mean is 2.5, the squares sum to 5, the deviation is
// sqrt(5 / 3) = 1.291, and the half-width is 3.182 * 1.291 / 2 = 2.054.
Interval95 of(const std::vector<double>& values) {
    double mean = 0.0;
    for (const double v : values) mean += v / static_cast<double>(values.size());
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double n = static_cast<double>(values.size());
    return {mean, t95_3 * std::sqrt(squares / (n - 1.0)) / std::sqrt(n)};
}

// The tolerance is relative above 1 and absolute below it: 2e-6 for an expected 2000, but 1e-9 for
// an expected 0.01. A purely relative one would demand an exact match where the expected value is
// 0. std::stod throws on text that is no number, so an empty cell fails the test too.
void expect_close(const std::string& text, double expected, const std::string& what) {
    EXPECT_NEAR(std::stod(text), expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

// Takes the raw values from `--runs`, works out each mean and interval with `of`, and holds both
// the CSV of `--measures` and the point_measures view to them.
TEST_F(PointTables, MeasuresAndTheStoreViewAgreeWithAnIndependentComputationFromTheRuns) {
    make_study(tie_order_study());
    const auto values = run_values();
    const auto measures = results({"--measures", "--format", "csv"});
    ASSERT_EQ(measures.status, 0) << measures.err;
    const auto rows = parse_csv(measures.out);
    // The header and one row for each of the four points, two loads by two tie orders.
    ASSERT_EQ(rows.size(), 5u) << measures.out;
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"src.Interarrival Time", "run.tie_order", "n", "G", "G_half_width",
                                        "S", "S_half_width", "loss_ratio", "loss_ratio_half_width",
                                        "delay_slots", "delay_slots_half_width"}));
    // There is no ORDER BY: the rows are compared with the CSV by position below, so the view
    // itself has to give the points in the printed order.
    const auto view = query(dir / "s.db",
                            "SELECT \"src.Interarrival Time\", \"run.tie_order\", n, G, G_half_width, S, "
                            "S_half_width, loss_ratio, loss_ratio_half_width, delay_slots, "
                            "delay_slots_half_width FROM point_measures");
    ASSERT_EQ(view.size(), 4u);
    // The order must follow the column pairs G, S, loss_ratio, delay_slots. Measure m has its mean
    // in column 3 + 2m and its half-width in 4 + 2m, so loss_ratio, with m = 2, is read from
    // columns 7 and 8.
    const char* names[] = {measure::offered_load, measure::throughput, measure::loss_ratio,
                           measure::access_delay};
    for (std::size_t p = 0; p < 4; ++p) {
        const auto& row = rows[p + 1];
        EXPECT_EQ(row[2], "4");
        EXPECT_EQ(view[p][0], row[0]);
        EXPECT_EQ(view[p][1], row[1]);
        EXPECT_EQ(view[p][2], "4");
        for (std::size_t m = 0; m < 4; ++m) {
            std::vector<double> samples;
            for (const auto& [seed, value] : values.at({row[0], row[1], names[m]})) samples.push_back(value);
            // `of` is right for four values only, so a missing replication must stop the test here
            // and not show up as a wrong interval.
            ASSERT_EQ(samples.size(), 4u);
            const Interval95 expected = of(samples);
            const std::string what = fmt::format("{} at {}, {}", names[m], row[0], row[1]);
            expect_close(row[3 + 2 * m], expected.mean, what);
            expect_close(row[4 + 2 * m], expected.half_width, what);
            expect_close(view[p][3 + 2 * m], expected.mean, what + " (view)");
            expect_close(view[p][4 + 2 * m], expected.half_width, what + " (view)");
        }
    }
    // The table form rounds each mean to its interval's second digit.
    const auto table = results({"--measures"});
    ASSERT_EQ(table.status, 0) << table.err;
    // Columns 5 and 6 are S and its half-width at the first point, in full precision from the CSV.
    // `rounded` turns them into the texts the table should show.
    const auto s = rounded(std::stod(rows[1][5]), std::stod(rows[1][6]));
    // In the pattern the + repeats the space before it, so the two columns may be padded by any
    // width; it does not stand for a plus sign.
    EXPECT_THAT(table.out, ::testing::ContainsRegex(fmt::format(" {} +{} ", s.mean, s.half_width)));
}

// A paired interval is taken over the differences of runs with the same seed, not from the two
// points' own intervals. The test forms those differences from `--runs` and compares mean and
// half-width.
TEST_F(PointTables, CompareGivesThePairedDifferenceOverTheReplicationsSharingASeed) {
    make_study(tie_order_study());
    const auto values = run_values();
    const auto compared = results({"--compare", "run.tie_order=fifo", "--long", "--format", "csv"});
    ASSERT_EQ(compared.status, 0) << compared.err;
    const auto rows = parse_csv(compared.out);
    // load, tie order, measure, method, n, mean, baseline_mean, difference, half_width
    ASSERT_EQ(rows.size(), 1u + 2 * 4) << compared.out;
    int checked = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row[1], "lifo");
        EXPECT_EQ(row[3], "paired");
        EXPECT_EQ(row[4], "4");
        // Method and count are checked for all four measures, the figures for these two.
        if (row[2] != "S" && row[2] != "delay_slots") continue;
        const char* name = row[2] == "S" ? measure::throughput : measure::access_delay;
        const auto& at = values.at({row[0], "lifo", name});
        const auto& base = values.at({row[0], "fifo", name});
        std::vector<double> differences;
        // `base.at(seed)` throws if the baseline has no run of that seed, so the test also
        // requires both tie orders to have used the same seeds.
        for (const auto& [seed, value] : at) differences.push_back(value - base.at(seed));
        const Interval95 expected = of(differences);
        expect_close(row[7], expected.mean, row[0] + " " + row[2]);
        expect_close(row[8], expected.half_width, row[0] + " " + row[2]);
        ++checked;
    }
    // Two loads by two measures. Without this count, renamed measures would make the loop skip
    // every row and the test would still pass.
    EXPECT_EQ(checked, 4);
    // The baseline is checked against the key's values.
    const auto unknown = results({"--compare", "run.tie_order=random"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("never has the value random"));
}

// Points whose measures really differ (two loads), over two seeds (the
// fewest a paired interval takes) and five: every measure's difference
// against the paired one worked out apart from the runs, its sign that of
// the point's mean minus the baseline's.
TEST_F(PointTables, CompareOfPointsThatDifferIsPairedOverTwoSeedsAndMoreWithTheDifferencesSign) {
    // Student t, two-sided 95 %, by degrees of freedom.
    const std::map<std::size_t, double> t95 = {{1, 12.706204736174707}, {4, 2.7764451051977987}};
    for (const std::size_t replications : {2u, 5u}) {
        // The loads alone, with `replications` replications.
        std::string text = tie_order_study();
        // Cutting the text before the tie order key leaves the load as the only varied key, which
        // is why the CSV rows below have one column fewer than those in `run_values`.
        text = text.substr(0, text.find("\"run.tie_order\""));
        // 16 is the length of `replications = 4`, the piece replaced.
        text.replace(text.find("replications = 4"), 16, fmt::format("replications = {}", replications));
        const std::string name = fmt::format("r{}", replications);
        make_study(text, name);
        // run,replication,seed,status,src.Interarrival Time,process,scalar,value,flagged
        std::map<std::pair<std::string, std::string>, std::map<std::string, double>> values;
        const auto runs = results({"--runs", "--format", "csv"}, name);
        ASSERT_EQ(runs.status, 0) << runs.err;
        // Without a tie order column, process, scalar and value move to 5, 6 and 7.
        for (const auto& r : parse_csv(runs.out))
            if (r.size() == 9 && r[0] != "run" && r[5] == "derived")
                values[{r[4], r[6]}][r[2]] = std::stod(r[7]);
        const auto compared =
            results({"--compare", "src.Interarrival Time=24", "--long", "--format", "csv"}, name);
        ASSERT_EQ(compared.status, 0) << compared.err;
        const auto rows = parse_csv(compared.out);
        // load, measure, method, n, mean, baseline_mean, difference, half_width
        ASSERT_EQ(rows.size(), 1u + 4) << compared.out;
        const std::map<std::string, const char*> names = {{"G", measure::offered_load},
                                                          {"S", measure::throughput},
                                                          {"loss_ratio", measure::loss_ratio},
                                                          {"delay_slots", measure::access_delay}};
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto& row = rows[i];
            const std::string what = fmt::format("{} over {} seeds", row[1], replications);
            EXPECT_EQ(row[0], "48");
            EXPECT_EQ(row[2], "paired") << what;
            EXPECT_EQ(row[3], std::to_string(replications)) << what;
            const auto& at = values.at({"48", names.at(row[1])});
            const auto& base = values.at({"24", names.at(row[1])});
            // Guards the divisions by `replications` below, which would give wrong means if a run
            // were missing.
            ASSERT_EQ(at.size(), replications);
            double mean = 0.0;
            double baseline = 0.0;
            std::vector<double> differences;
            for (const auto& [seed, value] : at) {
                mean += value / static_cast<double>(replications);
                baseline += base.at(seed) / static_cast<double>(replications);
                differences.push_back(value - base.at(seed));
            }
            double difference = 0.0;
            for (const double d : differences) difference += d / static_cast<double>(replications);
            double squares = 0.0;
            for (const double d : differences) squares += (d - difference) * (d - difference);
            const double n = static_cast<double>(replications);
            // The same formula as in `of`, which cannot be used here because its t value is for
            // four runs. With two seeds there is one degree of freedom: differences 1 and 3 have
            // mean 2 and squares 2, so the half-width is 12.706 * sqrt(2 / 1 / 2) = 12.706.
            const double half_width = t95.at(replications - 1) * std::sqrt(squares / (n - 1.0) / n);
            // With equal means the difference would be 0 and the sign check below would prove
            // nothing, so the study must give loads that really differ.
            ASSERT_NE(mean, baseline) << what << ": the loads give the same means";
            expect_close(row[4], mean, what + " mean");
            expect_close(row[5], baseline, what + " baseline mean");
            expect_close(row[6], difference, what + " difference");
            // Catches a difference taken as baseline minus point, in terms of the two means and
            // apart from the value check above.
            EXPECT_EQ(std::stod(row[6]) > 0.0, mean > baseline) << what << ": the difference's sign";
            expect_close(row[7], half_width, what + " half-width");
        }
    }
}

TEST_F(PointTables, WhereAndScalarSelectRowsAndColumns) {
    make_study(tie_order_study());
    // One accepted command line and what its CSV must look like. An empty `header` leaves the
    // header unchecked.
    struct Case {
        std::vector<std::string> args;
        std::size_t lines;  // header included
        std::string header;
    };
    // The line counts follow from the two loads, two tie orders and four replications. One
    // `--where` on the tie order leaves 2 points, so 3 lines; a second on the load narrows it to 1
    // point, so conditions are joined by "and". With `--runs` and one scalar there is a line per
    // run: 1 + 2 * 4 = 9.
    const std::vector<Case> cases = {
        {{"--measures", "--where", "run.tie_order=lifo"}, 3, ""},
        {{"--measures", "--where", "src.Interarrival Time=24.0", "--where", "run.tie_order=fifo"}, 2, ""},
        {{"--measures", "--scalar", "S", "queue.Packets lost"},
         5,
         "src.Interarrival Time,run.tie_order,n,S,S_half_width,queue.Packets lost,queue.Packets "
         "lost_half_width"},
        {{"--scalar", "throughput S", "--where", "run.tie_order=fifo"}, 3, ""},
        {{"--runs", "--scalar", "S", "--where", "run.tie_order=fifo"}, 1 + 2 * 4, ""},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--format", "csv"});
        const auto outcome = results(args);
        ASSERT_EQ(outcome.status, 0) << ::testing::PrintToString(c.args) << outcome.err;
        const auto rows = parse_csv(outcome.out);
        EXPECT_EQ(rows.size(), c.lines) << ::testing::PrintToString(c.args) << outcome.out;
        if (!c.header.empty()) {
            // The line break after the header makes an additional column at its end fail as well.
            EXPECT_THAT(outcome.out, ::testing::StartsWith(c.header + "\n"));
        }
    }
    // A value selects the points whose value it spells whole, as a number
    // where the key's values are numbers; texts that merely begin with one,
    // or spell another, select none and are refused.
    for (const auto& [value, points] : std::vector<std::pair<std::string, std::size_t>>{{"48", 2},
                                                                                        {"48.0", 2},
                                                                                        {"4.8e1", 2},
                                                                                        {"48x", 0},
                                                                                        {"48 ", 0},
                                                                                        {" 48", 0},
                                                                                        {"4 8", 0},
                                                                                        {"0x30", 0},
                                                                                        {"4", 0},
                                                                                        {"480", 0},
                                                                                        {"48.5", 0},
                                                                                        {"", 0},
                                                                                        {"nan", 0},
                                                                                        {"inf", 0}}) {
        // `48.0` and `4.8e1` are other spellings of 48 and must match. `0x30` is 48 in hexadecimal
        // and is still refused, as are `4` and `480`, which only share digits with a value.
        const auto outcome =
            results({"--measures", "--where", "src.Interarrival Time=" + value, "--format", "csv"});
        if (points == 0) {
            // No point has it: refused, with the key's values.
            EXPECT_EQ(outcome.status, 1) << "\"" << value << "\"";
            EXPECT_THAT(outcome.err, HasSubstr("\"src.Interarrival Time\" never has the value")) << value;
            continue;
        }
        ASSERT_EQ(outcome.status, 0) << "\"" << value << "\": " << outcome.err;
        // Two points have the load 48, one for each tie order, so the CSV has three lines.
        EXPECT_EQ(parse_csv(outcome.out).size(), 1 + points) << "\"" << value << "\"\n" << outcome.out;
    }
    // A name or a value that selects nothing is refused in every form, each
    // message naming its own option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--where", "run.tie_ordr=fifo"}, "did you mean"},
        {{"--scalar", "throughput X"}, "did you mean"},
        {{"--where", "run.tie_order=random"},
         "--where \"run.tie_order=random\": \"run.tie_order\" never has the value random; its values: "
         "\"fifo\", \"lifo\""},
        {{"--where", "src.Interarrival Time=30", "--measures", "--format", "csv"},
         "\"src.Interarrival Time\" never has the value 30"},
        {{"--where", "src.Interarrival Time=30", "--runs", "--format", "json"},
         "\"src.Interarrival Time\" never has the value 30"},
        {{"--compare", "run.tie_ordr=fifo"}, "--compare \"run.tie_ordr=fifo\": give KEY=VALUE"},
    };
    for (const auto& [args, message] : bad) {
        const auto outcome = results(args);
        EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(args);
        EXPECT_THAT(outcome.err, HasSubstr(message)) << outcome.err;
        // Nothing may reach standard output on a refusal, or a script reading the CSV or JSON
        // could take part of it for a result.
        EXPECT_EQ(outcome.out, "") << ::testing::PrintToString(args);
    }
}

// Stores that vary different keys are not summarised together, in no form.
TEST_F(PointTables, StoresOfDifferentKeysAreRefusedTogetherInEveryForm) {
    make_study(tie_order_study(), "a");
    std::string other = tie_order_study();
    // 15 and 16 are the lengths of the replaced pieces, quotes and brackets included. The second
    // store thus shares the load with the first but varies another key beside it.
    other.replace(other.find("\"run.tie_order\""), 15, "\"queue.max_retrans_time\"");
    other.replace(other.find("[\"fifo\", \"lifo\"]"), 16, "[10, 20]");
    make_study(other, "b");
    for (const std::string format : {"table", "csv", "json"}) {
        const auto outcome = run_cpchsim(
            {"results", (dir / "a.db").string(), (dir / "b.db").string(), "--format", format}, dir.path());
        EXPECT_EQ(outcome.status, 1) << format << ": " << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("vary different keys")) << format;
        EXPECT_EQ(outcome.out, "") << format;
    }
}

TEST_F(PointTables, AStoreExtendedByAValuePrintsWhatAFreshStorePrints) {
    // The second call finds the store of the first, so the points at 48 are added after those at
    // 24 and 96 were stored. The fresh store gets all three loads in one go; both must print the
    // same text.
    make_study(tie_order_study("[24, 96]"), "grown");
    make_study(tie_order_study("[24, 48, 96]"), "grown");
    make_study(tie_order_study("[24, 48, 96]"), "fresh");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--format", "csv"},
                                               {"--measures"},
                                               {"--compare", "run.tie_order=fifo", "--format", "json"}}) {
        const auto grown = results(args, "grown");
        const auto fresh = results(args, "fresh");
        ASSERT_EQ(grown.status, 0) << grown.err;
        EXPECT_EQ(grown.out, fresh.out) << ::testing::PrintToString(args);
    }
    // The 48 rows come between the 24 and the 96 rows.
    const auto measures = parse_csv(results({"--measures", "--format", "csv"}, "grown").out);
    // The header and three loads by two tie orders. Rows 1 and 2 are load 24, rows 3 and 4 load
    // 48, rows 5 and 6 load 96.
    ASSERT_EQ(measures.size(), 7u);
    EXPECT_EQ(measures[3][0], "48");
}

// With four jobs the runs may finish in any order, so an id handed out on completion could differ
// between the two passes. The id is instead point_id * 1000000 + replication: replication 2 of
// point 3 is run 3000002.
TEST_F(PointTables, RunsAreTheSameForOneJobAndForFour) {
    std::vector<std::string> printed;
    for (const char* jobs : {"1", "4"}) {
        write_text(dir / "s.toml", tie_order_study());
        // Without removing the store the second pass would find its runs already done, and the
        // test would compare the first pass with itself.
        fs::remove(dir / "s.db");
        const auto outcome =
            run_cpchsim({"study", (dir / "s.toml").string(), "--quiet", "--jobs", jobs}, dir.path());
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        printed.push_back(results({"--runs", "--format", "csv"}).out);
    }
    EXPECT_EQ(printed[0], printed[1]);
    // A run's id tells its point and replication.
    EXPECT_EQ(
        query(dir / "s.db", "SELECT count(*) FROM run WHERE id = point_id * 1000000 + replication")[0][0],
        "16");
}

// Turns a current store back into one of the first schema by SQL, then checks two things in order:
// reading it leaves it unchanged, and running the study again upgrades it without new runs. The
// printed summaries must be the same in all three states.
TEST_F(PointTables, AStoreOfTheFirstSchemaIsReadAsItIsAndBroughtToTheCurrentOneByAStudy) {
    make_study(tie_order_study());
    // Taken before the store is altered; both texts are the reference for the old and for the
    // upgraded store.
    const auto before = results({"--format", "csv"}).out;
    const auto measures = results({"--measures"}).out;
    // The first schema: run ids in commit order, no checksums, no point
    // order, no legends, no view.
    query(dir / "s.db",
          "DROP VIEW point_measures; DROP TABLE student_t95; ALTER TABLE point DROP COLUMN position;"
          "ALTER TABLE study DROP COLUMN labels; ALTER TABLE run DROP COLUMN record_checksum;"
          "ALTER TABLE study DROP COLUMN study_checksum; DROP TABLE coordinator;"
          "CREATE TEMP TABLE r AS SELECT id, row_number() OVER (ORDER BY replication DESC, point_id) AS n "
          "FROM run;"
          "UPDATE scalar SET run_id = (SELECT n FROM r WHERE r.id = scalar.run_id);"
          "UPDATE statistic SET run_id = (SELECT n FROM r WHERE r.id = statistic.run_id);"
          "UPDATE measure SET run_id = (SELECT n FROM r WHERE r.id = measure.run_id);"
          "UPDATE message SET run_id = (SELECT n FROM r WHERE r.id = message.run_id);"
          "UPDATE run SET id = (SELECT n FROM r WHERE r.id = run.id);"
          "PRAGMA user_version = 1;");
    // The 16 runs now have the ids 1 to 16, numbered from the last replication backwards, so they
    // no longer follow the point order. All statements above go through one `query` call because
    // the temporary table r, which maps old ids to new ones, vanishes with its connection.
    ASSERT_EQ(query(dir / "s.db", "SELECT max(id) FROM run")[0][0], "16");
    // Read as it is (points by id): the same summary, nothing written.
    const auto read = results({"--format", "csv"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, before);
    EXPECT_EQ(results({"--measures"}).out, measures);
    // `results` must not upgrade a store it only reads, so the version is still the one set above.
    EXPECT_EQ(query(dir / "s.db", "PRAGMA user_version")[0][0], "1");
    // A study brings it to the current schema, every row that names a run along.
    const auto study = run_cpchsim({"study", (dir / "s.toml").string()}, dir.path());
    ASSERT_EQ(study.status, 0) << study.err;
    EXPECT_THAT(study.err, HasSubstr("0 runs done now"));
    EXPECT_EQ(query(dir / "s.db", "PRAGMA user_version")[0][0],
              std::to_string(cpchsim::study::store_schema_version));
    EXPECT_EQ(
        query(dir / "s.db", "SELECT count(*) FROM run WHERE id = point_id * 1000000 + replication")[0][0],
        "16");
    // Counts the rows whose run_id matches no run. Renumbering the runs without these tables would
    // leave such rows behind.
    for (const char* table : {"scalar", "statistic", "measure"})
        EXPECT_EQ(
            query(dir / "s.db", fmt::format("SELECT count(*) FROM {} s LEFT JOIN run r ON r.id = s.run_id "
                                            "WHERE r.id IS NULL",
                                            table))[0][0],
            "0")
            << table;
    EXPECT_EQ(results({"--format", "csv"}).out, before);
    EXPECT_EQ(results({"--measures"}).out, measures);
    // The view was dropped above; it must be back with its four points.
    EXPECT_EQ(query(dir / "s.db", "SELECT count(*) FROM point_measures")[0][0], "4");
}

// One call of `rounded` and the two texts it must return.
struct RoundingCase {
    double mean;
    double half_width;
    const char* mean_text;
    const char* half_width_text;
};

class Rounding : public ::testing::TestWithParam<RoundingCase> {};

// The half-width keeps two significant digits and the mean is cut to the same decimal place. For
// 12345.6 and 234 the half-width becomes 230, so the mean is rounded to tens: 12350.
TEST_P(Rounding, KeepsTheDigitsTheIntervalSupports) {
    const auto& c = GetParam();
    const auto text = rounded(c.mean, c.half_width);
    EXPECT_EQ(text.mean, c.mean_text);
    EXPECT_EQ(text.half_width, c.half_width_text);
}

// The last two cases have no second digit to round to: with a half-width of nan or 0 the mean is
// printed as it stands. In the third, 0.0996 rounds to 0.10, and the mean keeps the two decimals
// of that result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rounding,
    ::testing::Values(RoundingCase{0.123456, 0.00346, "0.1235", "0.0035"},
                      RoundingCase{12345.6, 234.0, "12350", "230"},
                      RoundingCase{1.0, 0.0996, "1.00", "0.10"},  // the half-width rounds up a digit
                      RoundingCase{-0.03, 1.2, "0.0", "1.2"},     // no "-0.0"
                      RoundingCase{19.4266, 1.9159, "19.4", "1.9"},
                      RoundingCase{2.5, std::numeric_limits<double>::quiet_NaN(), "2.5", "nan"},
                      RoundingCase{48.0, 0.0, "48", "0"}));

}  // namespace
}  // namespace cpchsim::study

namespace cpchsim::study {
namespace {

// Follows a legend label from the study file into the gnuplot script, then checks the default
// wording, a label for an unknown key, and the options of `plot` that set title and legend.
TEST_F(PointTables, FiguresCarryTheLabelsOfTheStudyFileAndComeAsPdfToo) {
    std::string text = tie_order_study("[12, 24, 48, 96, 192]");
    // Plain concatenation, so the braces reach the TOML as they are. The command puts the key's
    // value in their place: `{} ties` becomes `fifo ties`.
    make_study(text + "[study.labels]\n\"run.tie_order\" = \"{} ties\"\n");
    const auto report = run_cpchsim(
        {"report", (dir / "s.db").string(), "--out", (dir / "r").string(), "--x", "src.Interarrival Time"});
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string script = test_support::read_text(dir / "r" / "throughput_S.gp");
    EXPECT_THAT(script, HasSubstr("title 'fifo ties'"));
    EXPECT_THAT(script, HasSubstr("title 'lifo ties'"));
    // Tics labelled at 1, 2 and 5 of each decade (the loads span 1.2 decades).
    EXPECT_THAT(script, HasSubstr("set xtics ('20' 20, '50' 50, '100' 100"));
    // A PDF file begins with these five bytes, so this shows that a real PDF was written and not
    // just a file of that name.
    EXPECT_EQ(test_support::read_text(dir / "r" / "throughput_S.pdf").substr(0, 5), "%PDF-");
    const std::string page = test_support::read_text(dir / "r" / "index.html");
    EXPECT_THAT(page, HasSubstr("over n = 4 runs (throughput S of a run is over its packets delivered)"));

    // Without a label: the key's default words; a label of no varied key is refused.
    make_study(text, "plain");
    ASSERT_EQ(run_cpchsim({"report", (dir / "plain.db").string(), "--out", (dir / "p").string()}).status, 0);
    EXPECT_THAT(test_support::read_text(dir / "p" / "throughput_S.gp"), HasSubstr("title 'fifo order'"));
    // The key lacks its last `e`. The study has to be refused with a suggestion, since the label
    // could not apply to any line.
    write_text(dir / "bad.toml", text + "[study.labels]\n\"run.tie_ordr\" = \"{} ties\"\n");
    const auto bad = run_cpchsim({"study", (dir / "bad.toml").string()}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("which the study does not vary; did you mean"));

    // --title and --legend on the command line.
    const auto plot = run_cpchsim({"plot", (dir / "plain.db").string(), "--x", "G", "--y", "S", "-o",
                                   (dir / "s.svg").string(), "--title", "Throughput by tie order", "--legend",
                                   "run.tie_order=ties {}"});
    ASSERT_EQ(plot.status, 0) << plot.err;
    const std::string svg = test_support::read_text(dir / "s.svg");
    EXPECT_THAT(svg, HasSubstr("Throughput by tie order"));
    EXPECT_THAT(svg, HasSubstr("ties lifo"));
}

}  // namespace
}  // namespace cpchsim::study

namespace cpchsim::study {
namespace {

// With more than one store a study column comes first; the rest of the table must be what each
// store prints alone.
TEST_F(PointTables, SeveralStoresGiveOneTableWithAStudyColumn) {
    make_study(tie_order_study("[24]"), "few");
    make_study(tie_order_study("[24, 48]"), "more");
    const auto few = results({"--measures", "--format", "csv"}, "few");
    const auto more = results({"--measures", "--format", "csv"}, "more");
    const auto both = run_cpchsim(
        {"results", (dir / "few.db").string(), (dir / "more.db").string(), "--measures", "--format", "csv"});
    ASSERT_EQ(both.status, 0) << both.err;
    const auto rows = parse_csv(both.out);
    // The header, two points of `few` (one load) and four of `more` (two loads). Row 3 is
    // therefore the first row of the second store.
    ASSERT_EQ(rows.size(), 1u + 2 + 4);
    EXPECT_EQ(rows[0][0], "study");
    // Dropping the study column must give the header of the single-store table, so the other
    // columns neither move nor change name.
    EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()), parse_csv(few.out)[0]);
    EXPECT_EQ(rows[1][0], "few");
    EXPECT_EQ(rows[3][0], "more");
    EXPECT_EQ(std::vector<std::string>(rows[3].begin() + 1, rows[3].end()), parse_csv(more.out)[1]);

    // Labels replace the store names in the study column.
    const auto labelled = run_cpchsim({"results", (dir / "few.db").string(), (dir / "more.db").string(),
                                       "--label", "one load", "--label", "two loads", "--format", "json"});
    ASSERT_EQ(labelled.status, 0) << labelled.err;
    EXPECT_THAT(labelled.out, HasSubstr("\"study\": \"one load\""));
    EXPECT_THAT(labelled.out, HasSubstr("\"study\": \"two loads\""));
    // One label for two stores is refused; it is neither reused nor completed with a store name.
    const auto miscounted =
        run_cpchsim({"results", (dir / "few.db").string(), (dir / "more.db").string(), "--label", "one"});
    EXPECT_EQ(miscounted.status, 1);
    EXPECT_THAT(miscounted.err, HasSubstr("1 labels for 2 stores"));
}

}  // namespace
}  // namespace cpchsim::study

namespace cpchsim::study {
namespace {

TEST_F(PointTables, TwoStoresInOneReportAreTwoFamiliesOfLines) {
    make_study(tie_order_study("[24, 48, 96]"), "one");
    std::string other = tie_order_study("[24, 48, 96]");
    // Another seed of the same length, so the second store has the same points but runs of its
    // own.
    other.replace(other.find("seed = 11"), 9, "seed = 12");
    make_study(other, "two");
    const auto report =
        run_cpchsim({"report", (dir / "one.db").string(), (dir / "two.db").string(), "--label", "first",
                     "--label", "second", "--out", (dir / "r").string(), "--x", "src.Interarrival Time"});
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string data = test_support::read_text(dir / "r" / "throughput_S.dat");
    // Two stores by two tie orders give four series. The colon before and the line break after
    // each name make the match cover the whole name, so a longer legend would fail.
    for (const char* series :
         {"first, fifo order", "first, lifo order", "second, fifo order", "second, lifo order"})
        EXPECT_THAT(data, HasSubstr(std::string(": ") + series + "\n"));
    EXPECT_THAT(test_support::read_text(dir / "r" / "index.html"), HasSubstr("<th>study</th>"));
    const auto mismatched =
        run_cpchsim({"report", (dir / "one.db").string(), (dir / "two.db").string(), "--label", "only"});
    EXPECT_EQ(mismatched.status, 1);
    EXPECT_THAT(mismatched.err, HasSubstr("1 labels for 2 stores"));
}

}  // namespace
}  // namespace cpchsim::study
