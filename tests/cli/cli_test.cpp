// The cpchsim command as its users meet it: run, outputs, errors, exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_test_support.hpp"
#include "run_ender_scenario.hpp"

namespace cpchsim::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The path is fixed when the tests are compiled, so the source tree has to be at the same place
// when they run: several tests give these scenario files to the command or compare its output with
// them.
const fs::path scenarios = fs::path(CPCHSIM_SOURCE_DIR) / "scenarios";

// These are the three scalars of the source and, in the next list, the eight of the queue.
// Together they make the 11 scalars counted in run.json and, with the header, the 12 rows expected
// of scalars.csv. The names are compared letter for letter with the output, so their spelling has
// to stay in step with the models.
const std::vector<std::string> source_scalars{"Packets/slot", "inter_mean", "lambda"};
const std::vector<std::string> queue_scalars{"% Packets received/generated",
                                             "Mean waiting slot / Packet",
                                             "Waiting time cumul",
                                             "Packets generated",
                                             "Packets success",
                                             "Packets lost",
                                             "Packets queued",
                                             "Mean preambule number / Packet"};

// (process, scalar) -> value text, from scalars.csv.
std::map<std::pair<std::string, std::string>, std::string> scalars_of(const fs::path& dir) {
    // Values stay text, so a test can compare the exact digits or the word "nan". A pair that came
    // twice would keep its last value.
    std::map<std::pair<std::string, std::string>, std::string> values;
    const auto rows = read_csv(dir / "scalars.csv");
    // The loop starts at 1 to pass over the header. Column 1, the model, is left out of the key
    // because the process name and the scalar name are enough to find a value.
    for (std::size_t i = 1; i < rows.size(); ++i) values[{rows[i][0], rows[i][2]}] = rows[i][3];
    return values;
}

// A run.json that is not valid JSON makes the parse throw, which fails the calling test.
json run_json_of(const fs::path& dir) { return json::parse(read_text(dir / "run.json")); }

std::string scenario_with_queue(const std::string& queue_attributes, const std::string& run_table = "") {
    return run_table + R"(
[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"
[process.attributes]
)" + queue_attributes;
}

// A counted entry of three sources.
const std::string counted_sources = R"([[process]]
name = "src"
model = "umts_source"
count = 3
[process.attributes]
"Interarrival Time" = 48
)";

// ---- Running ---------------------------------------------------------------------

TEST(CliRun, DefaultRunPrintsTheElevenScalarsAndCompletes) {
    // No scenario file is named, so the command runs its default scenario of one source and one
    // queue.
    const auto outcome = run_cpchsim({"run", "--quiet"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& name : source_scalars) EXPECT_THAT(outcome.out, HasSubstr(name));
    for (const auto& name : queue_scalars) EXPECT_THAT(outcome.out, HasSubstr(name));
    EXPECT_THAT(outcome.out, HasSubstr("completed: reached the duration"));
    EXPECT_THAT(outcome.out, HasSubstr("Generator.Traffic Sent (packets/sec)"));
    EXPECT_EQ(outcome.err, "");  // no terminal: no progress line
}

// How a completed run (status 0) ended, as run.json and the table say it.
struct CompletedCase {
    std::string name;
    std::string scenario;
    // This is compared for exact equality with the number in run.json, so a case must give the
    // very value that the run reports, without a tolerance.
    double simulated_time;
    std::optional<std::uint64_t> events;  // none: whatever the models make
    // This is the whole description: it must equal end.description in run.json and also close a
    // line of the printed table.
    std::string ended;
    friend void PrintTo(const CompletedCase& c, std::ostream* os) { *os << c.name; }
};

class CliCompletedRun : public ::testing::TestWithParam<CompletedCase> {};

TEST_P(CliCompletedRun, ExitsZero) {
    const CompletedCase& c = GetParam();
    TempDir dir;
    write_text(dir / "run.toml", c.scenario);
    const auto outcome = run_cpchsim({"run", "run.toml", "--quiet", "--out", "out"}, dir.path());
    // This is an ASSERT because the checks below read out/run.json, which a failed start would not
    // have written.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("  " + c.ended + "\n"));
    const json run = run_json_of(dir / "out");
    EXPECT_EQ(run["end"]["description"], c.ended);
    EXPECT_EQ(run["end"]["exit_status"], 0);
    EXPECT_EQ(run["simulated_time"], c.simulated_time);
    // The event count is checked only where the case fixes it. For the queue scenario that runs
    // for 2.5 the number depends on what the models schedule.
    if (c.events) {
        EXPECT_EQ(run["events"], *c.events);
    }
}

// A lone run_ender that does nothing at `at`: two events, its begin and that.
std::string idle_run(const std::string& at, const std::string& duration) {
    // The format string takes the duration first and `at` last, the reverse of the parameter
    // order. Both are passed as text so that they reach the file as written, such as 1.0 rather
    // than 1.
    return fmt::format(
        "[run]\nduration = {}\nmodel_dirs = [\"{}\"]\n[[process]]\nname = \"idle\"\n"
        "model = \"run_ender\"\n[process.attributes]\naction = 4\nat = {}\n",
        duration, RUN_ENDER_MODEL_DIR, at);
}

// The cases hold the rules for the final clock. An event exactly at the duration is still run:
// with both at 1.0, two events are counted. When the events run out first, the clock stays at the
// last one, so an event at 0.25 with a duration of 1.0 reports 0.25. When the duration falls
// between events, the clock shows the duration itself, 2.5. With an event limit of 4 the clock
// stops at the time of the fourth event.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCompletedRun,
    ::testing::Values(CompletedCase{"DurationBetweenEvents",
                                    scenario_with_queue("", "[run]\nduration = 2.5\n"), 2.5, std::nullopt,
                                    "completed: reached the duration"},
                      CompletedCase{"LastEventAtTheDuration", idle_run("1.0", "1.0"), 1.0, 2,
                                    "completed: reached the duration"},
                      CompletedCase{"NoEventLeftBeforeTheDuration", idle_run("0.25", "1.0"), 0.25, 2,
                                    "completed: no event left"},
                      // With a duration: a source without one ends itself at once,
                      // which is a model error, and such a run is not sound.
                      CompletedCase{"EventLimit",
                                    scenario_with_queue("", "[run]\nduration = 10\nevent_limit = 4\n"),
                                    0.000577, 4, "completed: stopped at the event limit (4 events)"}),
    [](const auto& info) { return info.param.name; });

TEST(CliRun, SameSeedGivesIdenticalScalarsAndAnotherSeedOthers) {
    TempDir dir;
    // Two separate processes run with the same seed, so anything that differs from one process to
    // the next and leaks into the results would show up as a difference between a and b.
    for (const char* name : {"a", "b"})
        ASSERT_EQ(run_cpchsim({"run", "--quiet", "--seed", "5", "--out", (dir / name).string()}).status, 0);
    ASSERT_EQ(run_cpchsim({"run", "--quiet", "--seed", "6", "--out", (dir / "c").string()}).status, 0);
    const std::string a = read_text(dir / "a" / "scalars.csv");
    // Without this check, two empty files would pass as identical.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, read_text(dir / "b" / "scalars.csv"));
    EXPECT_NE(a, read_text(dir / "c" / "scalars.csv"));
    EXPECT_EQ(run_json_of(dir / "c")["seed"], 6);
}

TEST(CliRun, SetAndDurationChangeWhatRuns) {
    TempDir dir;
    const auto outcome =
        run_cpchsim({"run", "--quiet", "--duration", "5", "--set", "src.Interarrival Time=24", "--set",
                     "queue.waiting_time=3.5", "--out", dir.path().string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto scalars = scalars_of(dir.path());
    EXPECT_EQ(scalars.at({"src", "inter_mean"}), "24");
    const json run = run_json_of(dir.path());
    EXPECT_EQ(run["simulated_time"], 5.0);
    // Processes are listed in scenario order, so index 0 is src and index 1 is the queue.
    EXPECT_EQ(run["processes"][1]["attributes"]["waiting_time"], 3.5);
    EXPECT_EQ(run["processes"][1]["attributes"]["max_retrans_time"], 10);  // the default, as run
}

TEST(CliRun, OutFilesAgreeWithThePrintedTable) {
    TempDir dir;
    const auto outcome = run_cpchsim({"run", "--quiet", "--vectors", "--out", dir.path().string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // Every scalar of scalars.csv stands in the table with the same digits.
    const auto scalar_rows = read_csv(dir / "scalars.csv");
    ASSERT_EQ(scalar_rows.front(), (std::vector<std::string>{"process", "model", "scalar", "value"}));
    // One header row, three scalars of the source and eight of the queue.
    ASSERT_EQ(scalar_rows.size(), 12u);
    for (std::size_t i = 1; i < scalar_rows.size(); ++i) {
        const std::string& name = scalar_rows[i][2];
        const std::string& value = scalar_rows[i][3];
        // The four spaces of indentation and the space after the name tie the match to a row
        // label, so that the name is not found in the middle of a longer one.
        const auto at = outcome.out.find("    " + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string line = outcome.out.substr(at, outcome.out.find('\n', at) - at);
        // The two spaces before the value make the whole number match: a value of 12 would
        // otherwise be found at the end of 312.
        EXPECT_TRUE(line.ends_with("  " + value)) << line << " vs " << value;
        EXPECT_DOUBLE_EQ(std::stod(value), std::stod(value));  // reads back as a number (or nan)
    }

    // Statistics: one write per packet sent, sums and rates as printed.
    const auto statistic_rows = read_csv(dir / "statistics.csv");
    ASSERT_EQ(statistic_rows.front(), (std::vector<std::string>{"process", "model", "statistic", "count",
                                                                "sum", "min", "max", "rate"}));
    const json run = run_json_of(dir.path());
    for (std::size_t i = 1; i < statistic_rows.size(); ++i) {
        const auto& row = statistic_rows[i];
        const auto at = outcome.out.find("    " + row[2] + " ");
        ASSERT_NE(at, std::string::npos) << row[2];
        // Column 3 is the count. The spaces on both sides keep a count of 12 from matching inside
        // 312 or 120.
        EXPECT_THAT(outcome.out.substr(at, outcome.out.find('\n', at) - at), HasSubstr(" " + row[3] + " "));
    }

    // run.json holds the same scalars, and the vectors one row per write.
    std::size_t json_scalars = 0;
    for (const auto& process : run["processes"])
        for (const auto& scalar : process["scalars"]) {
            ++json_scalars;
            // The value is copied into a string because the map returned by scalars_of is gone at
            // the end of this statement. A scalar that is in run.json but not in scalars.csv makes
            // at() throw, which fails the test.
            const std::string csv = scalars_of(dir.path()).at({process["name"], scalar["name"]});
            // JSON has no way to write NaN, so the value is null there and the note beside it says
            // why, while the CSV file writes "nan".
            if (scalar["value"].is_null()) {
                EXPECT_EQ(csv, "nan");
                EXPECT_EQ(scalar["value_note"], "not a number (NaN)");
            } else {
                // Exact equality is meant: both files must carry enough digits to read back as the
                // same double.
                EXPECT_EQ(scalar["value"].get<double>(), std::stod(csv));
            }
        }
    EXPECT_EQ(json_scalars, 11u);
    EXPECT_EQ(run["end"]["exit_status"], 0);
    EXPECT_EQ(run["scenario"]["processes"].size(), 2u);
    std::size_t writes = 0;
    for (std::size_t i = 1; i < statistic_rows.size(); ++i) writes += std::stoull(statistic_rows[i][3]);
    // vectors.csv has a header and one row per write, so statistics with counts of 300 and 0 would
    // give 301 rows.
    EXPECT_EQ(read_csv(dir / "vectors.csv").size(), writes + 1);
}

// The tie order reaches the kernel and is recorded with the scenario as run,
// so that a run.json says how to reproduce its run. The queue's own contest
// order leaves it nothing to decide; under the kernel's order it decides.
TEST(CliRun, TieOrderIsAppliedAndRecordedInRunJson) {
    for (const std::string contest : {"random", "arrival"}) {
        // The map starts empty for each contest order, so fingerprints are compared only among the
        // three runs that differ in nothing but the tie order.
        std::map<std::string, std::string> fingerprints;
        for (const std::string order : {"fifo", "lifo", "random"}) {
            // Each run gets a directory of its own, since "--out ." writes the results straight
            // into it and a run.json left by the previous order could otherwise be read by
            // mistake.
            TempDir dir;
            const auto outcome = run_cpchsim({"run", "--quiet", "--duration", "2", "--tie-order", order,
                                              "--set", "queue.contest_order=" + contest, "--out", "."},
                                             dir.path());
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            const json run = run_json_of(dir.path());
            EXPECT_EQ(run["scenario"]["run"]["tie_order"], order);
            fingerprints[order] = run["fingerprint"].get<std::string>();
        }
        // Under "arrival" the contest follows the order in which the kernel serves simultaneous
        // events, so lifo and random must each change the fingerprint that fifo gives. Under
        // "random" all three must agree.
        if (contest == "arrival") {
            EXPECT_NE(fingerprints["fifo"], fingerprints["lifo"]);
            EXPECT_NE(fingerprints["fifo"], fingerprints["random"]);
        } else {
            EXPECT_EQ(fingerprints["fifo"], fingerprints["lifo"]);
            EXPECT_EQ(fingerprints["fifo"], fingerprints["random"]);
        }
    }
}

TEST(CliRun, FourSourcesOnOneQueueAllArrive) {
    TempDir dir;
    const auto outcome = run_cpchsim(
        {"run", (scenarios / "four_sources.toml").string(), "--quiet", "--out", dir.path().string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::uint64_t sent = 0;
    int sources = 0;
    for (const auto& row : read_csv(dir / "statistics.csv"))
        if (row[2] == "Generator.Traffic Sent (packets/sec)") {
            // A source writes this statistic once per packet, so its count in column 3 is the
            // number of packets sent, whatever the values written were.
            sent += std::stoull(row[3]);
            ++sources;
        }
    EXPECT_EQ(sources, 4);
    EXPECT_GT(sent, 0u);
    // The sum over the sources must equal what the queue counted, so a packet lost on the way, or
    // a source not connected, shows as a difference. The comparison also requires that a packet
    // sent just before the end is counted by the queue before the run stops.
    EXPECT_EQ(scalars_of(dir.path()).at({"queue", "Packets generated"}), std::to_string(sent));
}

// More sources than a process once had input streams (1024): each feeds
// an input of its own, and every packet sent reaches the queue.
TEST(CliRun, ACountedEntryOfMoreThan1024SourcesFeedsOneQueue) {
    TempDir dir;
    // The queue entry names no connections, so the 1500 source instances are connected to it by
    // default. The start distribution spreads their beginnings over the first second, well inside
    // the duration of 20.
    write_text(dir / "run.toml", R"toml([run]
duration = 20.0

[[process]]
name = "src"
model = "umts_source"
count = 1500
start = "uniform(0, 1)"
[process.attributes]
"Interarrival Time" = 20000

[[process]]
name = "queue"
model = "umts_queue_cpch"
)toml");
    const auto outcome = run_cpchsim({"run", "run.toml", "--quiet", "--out", "out"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::uint64_t sent = 0;
    int sources = 0;
    for (const auto& row : read_csv(dir / "out" / "statistics.csv"))
        if (row[2] == "Generator.Traffic Sent (packets/sec)") {
            sent += std::stoull(row[3]);
            ++sources;
        }
    EXPECT_EQ(sources, 1500);
    // With at least one packet sent for most of the sources, the comparison below covers far more
    // than a few inputs. A total near zero could match the queue's count without showing anything.
    EXPECT_GT(sent, 1000u);
    EXPECT_EQ(scalars_of(dir / "out").at({"queue", "Packets generated"}), std::to_string(sent));
}

TEST(CliRun, NoArrivalWritesNanInCsvAndNullWithANoteInJson) {
    TempDir dir;
    // The duration is very short and the interarrival time set below is very long, so that the run
    // ends before any packet is sent. The percentage of packets received is then zero out of zero.
    write_text(dir / "quiet.toml", scenario_with_queue("", "[run]\nduration = 0.002\n"));
    const auto outcome =
        run_cpchsim({"run", "quiet.toml", "--quiet", "--out", "out", "--set", "src.Interarrival Time=100000"},
                    dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto scalars = scalars_of(dir / "out");
    EXPECT_EQ(scalars.at({"queue", "Packets generated"}), "0");
    EXPECT_EQ(scalars.at({"queue", "% Packets received/generated"}), "nan");
    // Index 1 is the queue and index 0 its first scalar, the percentage checked above. The entry
    // is copied into `first` while the parsed document still exists; a reference into it would
    // dangle after this statement.
    const json first = run_json_of(dir / "out")["processes"][1]["scalars"][0];
    EXPECT_TRUE(first["value"].is_null());
    EXPECT_EQ(first["value_note"], "not a number (NaN)");
}

TEST(CliRun, FormatsCsvAndJsonPrintTheSameResults) {
    TempDir dir;
    // One run both prints and writes its results, so the text on standard output can be compared
    // with the files byte for byte.
    const auto csv =
        run_cpchsim({"run", "--quiet", "--duration", "2", "--format", "csv", "--out", "out"}, dir.path());
    ASSERT_EQ(csv.status, 0) << csv.err;
    // The output is scalars.csv, an empty line, statistics.csv and another empty line. The check
    // is for the beginning only, so something may follow these two tables.
    EXPECT_TRUE(csv.out.starts_with(read_text(dir / "out" / "scalars.csv") + "\n" +
                                    read_text(dir / "out" / "statistics.csv") + "\n"));
    const auto js = run_cpchsim({"run", "--quiet", "--duration", "2", "--format", "json"});
    ASSERT_EQ(js.status, 0) << js.err;
    // Standard output must be one JSON document and nothing else, or the parse throws. The eight
    // scalars are those of the queue.
    EXPECT_EQ(json::parse(js.out)["processes"][1]["scalars"].size(), 8u);
}

// The rows of a CSV file as Python's csv module reads them: a reader that is
// not ours, so that our writer and our test reader cannot agree on a mistake.
std::vector<std::vector<std::string>> rows_read_by_python_csv(const fs::path& file) {
    // The file is passed as an argument to python3 through the shell, inside single quotes, so its
    // path must not contain a single quote. The file is opened with newline="" because the csv
    // module wants to handle line ends by itself.
    const std::string command =
        "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
        "newline=\"\")))))' '" +
        file.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // The pipe is read in blocks until fread returns 0. Each block is appended by its length,
        // since the buffer is not terminated by a zero.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        // pclose waits for python3 and gives its exit status. EXPECT is used because ASSERT
        // returns without a value and so cannot stand in a function that returns one.
        EXPECT_EQ(pclose(pipe), 0) << "python3 could not read " << file;
    }
    // If python3 did not start or printed nothing, `out` is empty and the parse throws, so the
    // failure cannot pass for a file without rows.
    return json::parse(out).get<std::vector<std::vector<std::string>>>();
}

TEST(CliRun, ProcessNamesWithCommasAndQuotesReadBackColumnForColumn) {
    TempDir dir;
    // Both names hold the two characters that CSV has to quote, the comma and the double quote. In
    // the scenario they stand between single quotes, TOML's literal strings, which take double
    // quotes as they are.
    const std::string source = "src \"A\", north";
    const std::string queue = "queue, \"east\"";
    write_text(dir / "names.toml", fmt::format(R"([run]
duration = 1

[[process]]
name = '{}'
model = "umts_source"

[[process]]
name = '{}'
model = "umts_queue_cpch"
)",
                                               source, queue));
    const auto outcome =
        run_cpchsim({"run", "names.toml", "--quiet", "--vectors", "--out", "out"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    struct Expected {
        std::string file;
        // The number of columns each file must have in every row. A name written without quoting
        // would be split at its comma and give one column too many.
        std::size_t columns;
    };
    for (const auto& [file, columns] :
         {Expected{"scalars.csv", 4}, Expected{"statistics.csv", 8}, Expected{"vectors.csv", 4}}) {
        const auto rows = read_csv(dir / "out" / file);
        std::map<std::string, int> per_process;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), columns) << file << " row " << i;
            ++per_process[rows[i][0]];
        }
        EXPECT_GT(per_process[source], 0) << file;
        if (file != "vectors.csv") {  // the queue's statistic has no write
            EXPECT_GT(per_process[queue], 0) << file;
        }
        // Looking up a name with [] adds it to the map, so the size is right for vectors.csv only
        // because the queue is not looked up there. In the other two files both processes have
        // rows, hence 2.
        EXPECT_EQ(per_process.size(), file == "vectors.csv" ? 1u : 2u) << file;
        // Here the two readers must agree on every field, the header included.
        EXPECT_EQ(rows_read_by_python_csv(dir / "out" / file), rows) << file;
    }
    const auto scalars = scalars_of(dir / "out");
    EXPECT_EQ(scalars.at({source, "inter_mean"}), "12");
    // Index 3 of the queue's scalars is "Packets generated". The same number must be found in
    // scalars.csv under the quoted name.
    EXPECT_EQ(scalars.at({queue, "Packets generated"}),
              std::to_string(run_json_of(dir / "out")["processes"][1]["scalars"][3]["value"].get<int>()));
}

TEST(CliRun, FingerprintIsPrintedWrittenAndChecked) {
    TempDir dir;
    const auto first = run_cpchsim({"run", "--quiet", "--duration", "2", "--out", "out"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const auto at = first.out.find("    fingerprint ");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string line = first.out.substr(at, first.out.find('\n', at) - at);
    // The line is padded, so the value is taken as what follows its last space.
    const std::string printed = line.substr(line.find_last_of(' ') + 1);
    ASSERT_EQ(printed.size(), 16u) << line;
    EXPECT_EQ(run_json_of(dir / "out")["fingerprint"], printed);

    // The run is repeated with the same settings and must give the same fingerprint. When the
    // expected value matches, the exit status stays 0.
    EXPECT_EQ(run_cpchsim({"run", "--quiet", "--duration", "2", "--fingerprint", printed}).status, 0);
    std::string other = printed;
    // Changing the last digit gives a value that is certain to differ and still has the form of a
    // fingerprint: one ending in 7 then ends in 0, and one ending in 0 ends in 1. The command has
    // to refuse it because of the comparison, not because of its form.
    other.back() = other.back() == '0' ? '1' : '0';
    const auto differs = run_cpchsim(
        {"run", "--quiet", "--duration", "2", "--fingerprint", "0x" + other, "--out", "out"}, dir.path());
    EXPECT_EQ(differs.status, 4);
    EXPECT_THAT(differs.err, HasSubstr(fmt::format("fingerprint is {}, not {} as expected", printed, other)));
    // A mismatch does not hold back the results: run.json in the same folder is written anew, with
    // the failed status and the fingerprint that was expected.
    EXPECT_EQ(run_json_of(dir / "out")["end"]["exit_status"], 4);
    EXPECT_EQ(run_json_of(dir / "out")["end"]["expected_fingerprint"], other);
}

// ---- Bad input: one message, status 1, nothing written ----------------------------

struct BadInput {
    std::string name;
    std::string scenario;  // written to bad.toml; empty: none
    // These come after the scenario file on the command line, so a case without a scenario can
    // name a file here itself, as MissingFile does.
    std::vector<std::string> args;
    std::vector<std::string> message_parts;
    std::vector<std::pair<std::string, std::string>> other_files{};  // (name, contents) beside bad.toml
    friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
};

class CliBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(CliBadInput, Refused) {
    const auto& c = GetParam();
    TempDir dir;
    // The output folder is asked for in every case, so its absence afterwards shows that the input
    // was refused before anything was written.
    std::vector<std::string> args{"run", "--out", "out"};
    for (const auto& [name, contents] : c.other_files) {
        // A file name may hold a folder, as models/ghost.model.toml does, and write_text is given
        // no folder to make, so it is created first.
        fs::create_directories((dir / name).parent_path());
        write_text(dir / name, contents);
    }
    if (!c.scenario.empty()) {
        write_text(dir / "bad.toml", c.scenario);
        args.push_back("bad.toml");
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto outcome = run_cpchsim(args, dir.path());
    EXPECT_EQ(outcome.status, 1);
    for (const auto& part : c.message_parts) EXPECT_THAT(outcome.err, HasSubstr(part));
    // One newline means one line of message: a second error, a usage text or a warning would break
    // this.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
    if (!c.scenario.empty()) {
        EXPECT_EQ(read_text(dir / "bad.toml"), c.scenario);
    }
    // Input files must come through unchanged. This matters most for the cases that name an input
    // as an output, such as --trace-file with the scenario itself or --animate with a file of a
    // data directory.
    for (const auto& [name, contents] : c.other_files) EXPECT_EQ(read_text(dir / name), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadInput,
    ::testing::Values(
        BadInput{"SyntaxError", "[run]\nduration = 60\nseed = = 3\n", {}, {"bad.toml:3:", "syntax error"}},
        BadInput{"KeyGivenTwice",
                 "[run]\nduration = 60\nduration = 30\n",
                 {},
                 {"bad.toml:3:12: the key \"duration\" is given twice in one table; give each key once"}},
        BadInput{"TableGivenTwice",
                 "[run]\nduration = 60\n[run]\nseed = 3\n",
                 {},
                 {"bad.toml:3:1: the table [run] is given twice; write each table once, with all its keys"}},
        BadInput{
            "UnknownAttribute",
            scenario_with_queue("max_retrans_tim = 4\n"),
            {},
            {"bad.toml:10:", "has no attribute \"max_retrans_tim\"", "did you mean \"max_retrans_time\""}},
        BadInput{"IntGivenFraction",
                 scenario_with_queue("max_retrans_time = 2.5\n"),
                 {},
                 {"bad.toml:10:20:", "is an int", "not a whole number"}},
        BadInput{
            "IntGivenText", scenario_with_queue("cpch_flag = \"x\"\n"), {}, {"the text \"x\"", "is an int"}},
        BadInput{"OutOfRange",
                 scenario_with_queue("max_retrans_time = 0\n"),
                 {},
                 {"bad.toml:10:", "out of range", "at least 1"}},
        BadInput{"MissingFile", "", {"missing.toml"}, {"missing.toml", "no such scenario file"}},
        BadInput{"UnknownModel",
                 "[[process]]\nname = \"src\"\nmodel = \"umts_sorce\"\n",
                 {},
                 {"bad.toml:3:9:", "unknown model \"umts_sorce\"", "did you mean \"umts_source\"",
                  "lib/cpchsim/models\" for a *.model.toml file with model = \"umts_sorce\"",
                  "must sit beside its module"}},
        BadInput{"DurationZeroWithoutEventLimit",
                 scenario_with_queue("", "[run]\nduration = 0\n"),
                 {},
                 {"bad.toml:2:12:", "would never end"}},
        BadInput{"MissingDataDirectory",
                 scenario_with_queue("", "[run]\ndata_dirs = [\"tables\"]\n"),
                 {},
                 {"bad.toml:2:14:", "data directory", "tables\" does not exist"}},
        BadInput{
            "UnknownRunKey", "[run]\ndurration = 5\n", {}, {"bad.toml:2:1:", "did you mean \"duration\""}},
        BadInput{"SetWithoutAttribute", "", {"--set", "src=3"}, {"is not PROCESS.ATTRIBUTE=VALUE"}},
        BadInput{"SetUnknownAttribute",
                 "",
                 {"--set", "src.Interarival Time=3"},
                 {"--set \"src.Interarival Time=3\"", "did you mean \"Interarrival Time\""}},
        BadInput{"TraceUnknownProcess", "", {"--trace", "sorce"}, {"--trace", "did you mean \"src\""}},
        BadInput{"BadFormat", "", {"--format", "xml"}, {"--format"}},
        BadInput{"MissingModule",
                 "[run]\nmodel_dirs = [\"models\"]\n[[process]]\nname = \"g\"\nmodel = \"ghost\"\n",
                 {},
                 {"bad.toml: model 'ghost'", "libghost.so"},
                 {{"models/ghost.model.toml", "model = \"ghost\"\nmodule = \"libghost.so\"\n"}}},
        BadInput{"BadDescriptionFile",
                 "[run]\nmodel_dirs = [\"models\"]\n",
                 {},
                 {"ghost.model.toml:2", "'module'"},
                 {{"models/ghost.model.toml", "model = \"ghost\"\nmodule = 3\n"}}},
        BadInput{"NoProcess", "# nothing to run\n", {}, {"bad.toml: has no process to run"}},
        BadInput{"SeedNegative",
                 "",
                 {"--seed", "-1"},
                 {"--seed", "\"-1\" is not a seed", "0 .. 9223372036854775807"}},
        BadInput{"SeedPastTheLargest",
                 "",
                 {"--seed", "9223372036854775808"},
                 {"--seed", "beyond the largest seed"}},
        BadInput{
            "SeedPastAnyWord", "", {"--seed", "99999999999999999999"}, {"--seed", "beyond the largest seed"}},
        BadInput{"TraceFileIsADirectory", "", {"--trace-file", "."}, {"--trace-file", "is a directory"}},
        BadInput{"TraceFileIsTheScenario",
                 scenario_with_queue(""),
                 {"--trace-file", "bad.toml"},
                 {"--trace-file", "\"bad.toml\" is the scenario file"}},
        BadInput{"AnimationIsADataFile",
                 scenario_with_queue("", "[run]\ndata_dirs = [\"data\"]\n"),
                 {"--animate", "data/slots.txt"},
                 {"--animate", "is a file of the data directory given at bad.toml:2:"},
                 {{"data/slots.txt", "3\n"}}},
        BadInput{"TraceAndAnimationOneFile",
                 "",
                 {"--trace-file", "x.txt", "--animate", "./x.txt"},
                 {"--animate", "also written by --trace-file"}},
        BadInput{"InstanceBeyondTheCount",
                 counted_sources + "[process.instances.3]\n\"Interarrival Time\" = 1\n",
                 {},
                 {"bad.toml:7:20:", "\"3\" is not an instance of \"src\": instances are 0 .. 2"}},
        BadInput{"InstancesWithoutCount",
                 "[[process]]\nname = \"src\"\nmodel = \"umts_source\"\n[process.instances.0]\n",
                 {},
                 {"bad.toml:4:", "has instances but no \"count\""}},
        BadInput{"BadFingerprint",
                 "",
                 {"--fingerprint", "12345678901234567"},
                 {"--fingerprint", "is not a fingerprint"}}),
    [](const auto& info) { return info.param.name; });

// ---- Runs that end by a model or an error: status 2, results written -------------

struct EndingCase {
    std::string name;
    // The number is given to the run_ender model as its "action" attribute and selects how it ends
    // the run.
    int action;
    std::string end_status;
    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class CliEndedRun : public ::testing::TestWithParam<EndingCase> {};

TEST_P(CliEndedRun, ExitsTwo) {
    TempDir dir;
    write_text(dir / "ending.toml",
               run_ender_scenario("1.0", fmt::format("action = {}\nat = 0.25", GetParam().action)));
    const auto outcome = run_cpchsim({"run", "ending.toml", "--quiet", "--out", "out"}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("cpchsim: the run ended by"));
    const json run = run_json_of(dir / "out");
    EXPECT_EQ(run["end"]["exit_status"], 2);
    // The exit status is 2 for each of these endings, so it is this text that tells an end asked
    // for by a model from an error.
    EXPECT_EQ(run["end"]["status"], GetParam().end_status);
    EXPECT_FALSE(run["end"]["reason"].empty());
    EXPECT_TRUE(fs::exists(dir / "out" / "scalars.csv"));
    EXPECT_TRUE(fs::exists(dir / "out" / "statistics.csv"));
    // A result folder must hold finished files only, even after a run that ended early: no name
    // with "partial" in it may be left.
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("partial")));
}

// This plain TEST does not use the fixture class of the same name. The parameterised tests are
// listed apart from it, under Cases/CliEndedRun.
TEST(CliEndedRun, EndByModelStillGivesTheEndOfRunScalars) {
    TempDir dir;
    write_text(dir / "ending.toml", run_ender_scenario("1.0", ""));
    const auto outcome = run_cpchsim({"run", "ending.toml", "--quiet", "--out", "out"}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Run stopped by the run_ender model."));
    // Only the presence of the scalar is checked, since it shows that the queue still did its
    // end-of-run work after another model stopped the run.
    EXPECT_EQ(scalars_of(dir / "out").count({"queue", "Packets generated"}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliEndedRun,
                         ::testing::Values(EndingCase{"SimEndByModel", 1, "ended by model"},
                                           EndingCase{"EventInThePast", 2, "error"},
                                           EndingCase{"FatalErrorReport", 3, "error"}),
                         [](const auto& info) { return info.param.name; });

// ---- init, check, models, find-file ------------------------------------------------

TEST(CliInit, WritesTheDefaultScenarioAndRefusesToOverwrite) {
    TempDir dir;
    const auto printed = run_cpchsim({"init"});
    EXPECT_EQ(printed.status, 0);
    // Without a file name the scenario goes to standard output, and it must be the same, byte for
    // byte, as default.toml in the source tree. A change to either one alone fails here.
    EXPECT_EQ(printed.out, read_text(scenarios / "default.toml"));

    EXPECT_EQ(run_cpchsim({"init", "mine.toml"}, dir.path()).status, 0);
    EXPECT_EQ(read_text(dir / "mine.toml"), printed.out);
    // The file is given other contents first, so that an overwrite without --force could not go
    // unnoticed.
    write_text(dir / "mine.toml", "# my own\n");
    const auto refused = run_cpchsim({"init", "mine.toml"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("--force"));
    EXPECT_EQ(read_text(dir / "mine.toml"), "# my own\n");
    EXPECT_EQ(run_cpchsim({"init", "mine.toml", "--force"}, dir.path()).status, 0);
    EXPECT_EQ(read_text(dir / "mine.toml"), printed.out);
    // What init writes runs as it stands.
    EXPECT_EQ(run_cpchsim({"check", "mine.toml"}, dir.path()).status, 0);
    // A file that cannot be written is reported with the system's reason.
    fs::create_directories(dir / "folder");
    // --force allows an existing file to be replaced, but a folder still cannot be written as a
    // file. The message is compared whole, including the system's text for this error.
    const auto into_folder = run_cpchsim({"init", "folder", "--force"}, dir.path());
    EXPECT_EQ(into_folder.status, 1);
    EXPECT_EQ(into_folder.err, "cpchsim: folder: cannot be written: Is a directory\n");
}

TEST(CliCheck, PrintsEveryProcessWithEveryAttributeValue) {
    // An option's value ends at the next word: the scenario after --set stays the scenario.
    const auto outcome = run_cpchsim(
        {"check", "--set", "src[3].Interarrival Time=60", (scenarios / "four_sources.toml").string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("process src[3] (umts_source)"));
    EXPECT_THAT(outcome.out, HasSubstr("\"Interarrival Time\"  60  (set at --set"));
    // Each instance is connected to an input of its own: src[2] goes to input 2 of the queue.
    EXPECT_THAT(outcome.out, HasSubstr("src[2] out 0 -> queue in 2"));
    EXPECT_THAT(outcome.out, HasSubstr("ok: the scenario is valid"));
}

// A study file: `check` checks its [study] table and lists its points, `run`
// says that it runs the base scenario.
const std::string study_file = scenario_with_queue("", "[run]\nduration = 1.0\n") +
                               "\n[study]\nreplications = 2\n[study.vary]\n"
                               "\"src.Interarrival Time\" = [12, 24]\n";

TEST(CliCheck, InstanceAttributesWinOverTheEntrys) {
    TempDir dir;
    write_text(dir / "i.toml", counted_sources + "[process.instances.1]\n\"Interarrival Time\" = 24\n");
    const auto outcome = run_cpchsim({"check", "i.toml"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out,
                HasSubstr("process src[0] (umts_source)\n    \"Interarrival Time\"  48  (set at i.toml:6:"));
    EXPECT_THAT(outcome.out,
                HasSubstr("process src[1] (umts_source)\n    \"Interarrival Time\"  24  (set at i.toml:8:"));
    EXPECT_THAT(outcome.out,
                HasSubstr("process src[2] (umts_source)\n    \"Interarrival Time\"  48  (set at i.toml:6:"));
}

TEST(CliCheck, StudyFileGetsItsPointsListed) {
    TempDir dir;
    write_text(dir / "s.toml", study_file);
    const auto outcome = run_cpchsim({"check", "s.toml"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // One varied attribute with two values gives two points, listed in the order of the values.
    // The file sets no seed, so the seed shown is the default of 1.
    EXPECT_THAT(outcome.out, HasSubstr("study  (2 points, 2 replications each, seed 1)\n"
                                       "    point 1  src.Interarrival Time = 12\n"
                                       "    point 2  src.Interarrival Time = 24\n"
                                       "ok: the study file is valid"));
}

TEST(CliCheck, MisspeltNamesAreReportedAtTheKeyNotTheValue) {
    TempDir dir;
    std::string misspelt = study_file;
    // The 12 characters of "Interarrival" are replaced at their first occurrence, which is the key
    // in [study.vary], since the base scenario does not set this attribute.
    misspelt.replace(misspelt.find("Interarrival"), 12, "Interarival");
    write_text(dir / "s.toml", misspelt);
    const auto study = run_cpchsim({"check", "s.toml"}, dir.path());
    EXPECT_EQ(study.status, 1);
    EXPECT_THAT(study.err, HasSubstr("s.toml:16:1: process \"src\""));
    EXPECT_THAT(study.err, HasSubstr("did you mean \"Interarrival Time\""));
    // The two leading spaces move the key to column 3, so the expected position 10:3 shows that
    // the column is really that of the key; its value would be at column 21.
    write_text(dir / "a.toml", scenario_with_queue("  max_retrans_tim = 4\n"));
    const auto attribute = run_cpchsim({"check", "a.toml"}, dir.path());
    EXPECT_EQ(attribute.status, 1);
    EXPECT_THAT(attribute.err, HasSubstr("a.toml:10:3: process \"queue\""));
}

TEST(CliRun, StudyFileRunsItsBaseScenarioAndSaysSo) {
    TempDir dir;
    write_text(dir / "s.toml", study_file);
    const auto outcome = run_cpchsim({"run", "s.toml"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("s.toml is a study file: this runs its base scenario"));
    // The base scenario sets no interval, so the source runs with the model's default of 12. The
    // padding is part of the expected text, so a change in the table's column width has to be made
    // here too.
    EXPECT_THAT(outcome.out, HasSubstr("inter_mean                                 12\n"));
}

TEST(CliRun, VectorsSwitchedOnInTheRunTable) {
    TempDir dir;
    write_text(dir / "v.toml", scenario_with_queue("", "[run]\nduration = 1.0\nvectors = true\n"));
    ASSERT_EQ(run_cpchsim({"run", "v.toml", "--out", "out", "-q"}, dir.path()).status, 0);
    // More than one row means at least one write besides the header. The setting in the file is
    // enough, since --vectors is not given.
    EXPECT_GT(read_csv(dir / "out/vectors.csv").size(), 1u);
    // The integer 1 must not pass for true. In "vectors = 1" the value is at column 11, which is
    // the position reported.
    write_text(dir / "w.toml", scenario_with_queue("", "[run]\nvectors = 1\n"));
    const auto refused = run_cpchsim({"run", "w.toml"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("w.toml:2:11: \"vectors\" must be true or false"));
}

TEST(CliModels, ListsAttributesFormatsAndDistributions) {
    const auto outcome = run_cpchsim({"models"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("model umts_source"));
    EXPECT_THAT(outcome.out, HasSubstr("\"Interarrival Time\": int, default 12"));
    EXPECT_THAT(outcome.out, HasSubstr("\"waiting_time\": double"));
    EXPECT_THAT(outcome.out, HasSubstr("packet format umts_packet"));
    EXPECT_THAT(outcome.out, HasSubstr("emission_time: double"));
    EXPECT_THAT(outcome.out, HasSubstr("poisson("));
}

TEST(CliFindFile, FindsInDataDirsOrListsEveryDirectorySearched) {
    const std::string scenario = (scenarios / "data_dirs.toml").string();
    // No working directory is given, so the scenario is named by its full path and its data
    // directory has to be found from there.
    const auto found = run_cpchsim({"find-file", "backoff_slots.txt", "--scenario", scenario});
    EXPECT_EQ(found.status, 0) << found.err;
    // Standard output holds the path and a newline alone, so that a script can use it directly.
    // The path is normalised in the test because the command prints it in that form.
    EXPECT_EQ(found.out, (scenarios / "data" / "backoff_slots.txt").lexically_normal().string() + "\n");

    const auto missing = run_cpchsim({"find-file", "nowhere.txt", "--scenario", scenario});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("\"nowhere.txt\" is not in any data directory"));
    EXPECT_THAT(missing.err, HasSubstr((scenarios / "data").lexically_normal().string()));
    EXPECT_THAT(missing.err, HasSubstr("data_dirs in the [run] table of the scenario"));

    // Without a scenario there is none to edit: the advice says what to do instead.
    TempDir dir;
    // The command runs in an empty directory, so there is nothing it could find there.
    const auto alone = run_cpchsim({"find-file", "nowhere.txt"}, dir.path());
    EXPECT_EQ(alone.status, 1);
    EXPECT_THAT(alone.err, HasSubstr("put the file there, or name a scenario"));
    EXPECT_THAT(alone.err, Not(HasSubstr("[run] table")));
}

// A model's scripted table is read from the data directories of the run's
// scenario (relative to the scenario file, not to where the command runs)
// and replayed in order, then again from the first value.
TEST(CliRun, ReplaysAScriptedTableFromTheScenariosDataDirs) {
    TempDir dir;
    // The data directory lies beside the scenario, while the command runs one level above. If
    // "data" were taken relative to the working directory, it would not exist and the run would be
    // refused.
    fs::create_directories(dir / "scenario" / "data");
    write_text(dir / "scenario" / "data" / "replayed.txt", "4\n5.5\n-1\n");
    write_text(dir / "scenario" / "replay.toml",
               fmt::format("[run]\nduration = 1.0\ndata_dirs = [\"data\"]\nmodel_dirs = [\"{}\"]\n"
                           "[[process]]\nname = \"replayer\"\nmodel = \"table_replayer\"\n",
                           TABLE_REPLAYER_MODEL_DIR));
    const auto outcome = run_cpchsim(
        {"run", (dir / "scenario" / "replay.toml").string(), "--quiet", "--format", "csv"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The file holds three values, so the fourth draw starts again with 4. The negative value and
    // the fraction must come through unchanged.
    for (const std::string row : {"draw 1,4\n", "draw 2,5.5\n", "draw 3,-1\n", "draw 4,4\n"})
        EXPECT_THAT(outcome.out, HasSubstr("replayer,table_replayer," + row));
}

// ---- Sources that begin together ------------------------------------------------

struct StartWarningCase {
    std::string name;
    // The text is put straight after the model line and so belongs to the source entry. It must
    // end with a newline, or be empty.
    std::string entry;  // the source entry's lines after its name and model
    bool warned;
};

// GoogleTest finds this function through the type's namespace and prints the case by its name when
// a test fails.
void PrintTo(const StartWarningCase& c, std::ostream* os) { *os << c.name; }

class StartWarningTest : public ::testing::TestWithParam<StartWarningCase> {};

// run and check warn once for a counted entry whose instances all begin at
// 0, naming the setting and the page; a study says it once, not per run
// (--quiet silences it, as it does the progress line).
TEST_P(StartWarningTest, WarnsOnceWhereResultsDependOnIt) {
    const StartWarningCase& c = GetParam();
    TempDir dir;
    const std::string scenario =
        "[run]\nduration = 0.5\n\n[[process]]\nname = \"src\"\nmodel = \"umts_source\"\n" + c.entry +
        "\n[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n";
    write_text(dir.path() / "s.toml", scenario);
    // Two values with three replications make six runs of the same scenario, yet the warning may
    // appear only once. What is varied belongs to the queue, so the way the sources start is the
    // same in each run.
    write_text(dir.path() / "study.toml",
               scenario + "\n[study]\nreplications = 3\n[study.vary]\n\"queue.waiting_time\" = [1.0, 2.0]\n");
    const auto count_warnings = [](const std::string& err) {
        std::size_t n = 0;
        // Each search starts one character after the last match, so every occurrence is counted
        // once and the loop ends when none is left.
        for (std::size_t at = err.find("warning:"); at != std::string::npos;
             at = err.find("warning:", at + 1))
            ++n;
        return n;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "s.toml"}, {"run", "s.toml"}, {"study", "study.toml"}}) {
        const auto outcome = run_cpchsim(args, dir.path());
        ASSERT_EQ(outcome.status, 0) << args[0] << ": " << outcome.err;
        // The count is compared exactly, so a warning that is repeated fails just as one that is
        // missing.
        EXPECT_EQ(count_warnings(outcome.err), c.warned ? 1u : 0u) << args[0] << ": " << outcome.err;
        if (c.warned) {
            EXPECT_NE(outcome.err.find("\"start\""), std::string::npos) << outcome.err;
            EXPECT_NE(outcome.err.find("Many sources begin in step"), std::string::npos) << outcome.err;
        }
    }
}

// A count of 1 is tried beside no count at all, because a single instance has no other to begin in
// step with. Four instances whose starts are drawn from a distribution do not begin together
// either, so only the first case warns.
INSTANTIATE_TEST_SUITE_P(
    Cli, StartWarningTest,
    ::testing::Values(StartWarningCase{"FourWithoutStart", "count = 4\n", true},
                      StartWarningCase{"FourWithStart", "count = 4\nstart = \"uniform(0, 0.03)\"\n", false},
                      StartWarningCase{"OneSource", "", false},
                      StartWarningCase{"OneCounted", "count = 1\n", false}),
    [](const auto& info) { return info.param.name; });

// An attribute of named values is set by its name, as a study key too, and
// a name it does not have is refused with the names it has.
TEST(CliRun, ContestOrderIsSetByName) {
    TempDir dir;
    const auto listed = run_cpchsim(
        {"check", (scenarios / "default.toml").string(), "--set", "queue.contest_order=oldest_first"},
        dir.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"contest_order\"     oldest_first  (set at --set"), std::string::npos)
        << listed.out;
    const auto refused =
        run_cpchsim({"run", "--set", "queue.contest_order=oldest-first", "--quiet"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    // The refused name differs from a valid one only in its hyphen, close enough for the message
    // to suggest the right spelling after listing all four.
    EXPECT_NE(refused.err.find("is one of \"random\", \"oldest_first\", \"newest_first\", \"arrival\"; "
                               "\"oldest-first\" is not; did you mean \"oldest_first\""),
              std::string::npos)
        << refused.err;
    const auto run = run_cpchsim(
        {"run", "--quiet", "--duration", "1", "--set", "queue.contest_order=newest_first", "--out", "."},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // This starts as false, so that an attribute missing from run.json fails the test as a wrong
    // value does.
    bool recorded = false;
    // The document is kept in a variable because the loops below go through references into it.
    // Looping directly over a part of the returned value would leave them pointing into an object
    // already destroyed.
    const json recorded_run = run_json_of(dir.path());
    for (const auto& p : recorded_run["scenario"]["processes"])
        for (const auto& a : p["attributes"])
            if (a["name"] == "contest_order") recorded = a["value_name"] == "newest_first";
    EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace cpchsim::test_support
