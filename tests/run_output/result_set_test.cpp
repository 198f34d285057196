// Result files under stress: files dropped before their commit, reused output
// directories, kills inside the write, signals during a run and full disks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/run_output/output_files.hpp>
#include "command_test_support.hpp"
#include "run_ender_scenario.hpp"

namespace cpchsim::test_support {
using namespace cpchsim::run_output;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Sorted because directory iteration has no set order, and the tests compare the result with whole
// lists. Folders count as well as files, and a folder that does not exist throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Goes by the .partial ending alone, so a temporary folder ending in .records is not found here.
// The order is that of names_in.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir))
        if (name.ends_with(".partial")) found.push_back(name);
    return found;
}

// ---- One staged file ------------------------------------------------------------

TEST(StagedFile, DroppedWithoutCommitLeavesTheTargetAsItWasAndNoTemporary) {
    TempDir dir;
    write_text(dir / "trace.txt", "the user's own\n");
    {
        StagedFile file(dir / "trace.txt");
        file.stream() << std::string(200000, 'x');  // past the buffer: the temporary has data
        EXPECT_EQ(read_text(dir / "trace.txt"), "the user's own\n");
        EXPECT_EQ(temporaries_in(dir.path()).size(), 1u);
    }
    // The block's end has destroyed the file without a commit, so the 200000 characters must be
    // gone along with their temporary.
    EXPECT_EQ(read_text(dir / "trace.txt"), "the user's own\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"trace.txt"});

    // The same target can be staged again after a dropped attempt. This object is still alive when
    // the folder is read below, so it is the commit, not the destructor, that must leave no
    // temporary behind.
    StagedFile file(dir / "trace.txt");
    file.stream() << "new\n";
    file.commit();
    EXPECT_EQ(read_text(dir / "trace.txt"), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"trace.txt"});
}

// Temporaries of writers of this host that are gone are removed by the next
// writer in the folder, whatever their target, files and folders alike (a
// killed report's folder); a live writer's, another host's and the user's
// own files are left.
TEST(StagedFile, TemporariesOfWritersThatAreGoneAreRemovedByTheNextWriterInTheFolder) {
    TempDir dir;
    char name[256] = {};
    // One byte less than the buffer, which starts zeroed: a host name cut to fit may come back
    // unterminated, and the last zero then still ends the string.
    gethostname(name, sizeof name - 1);
    const std::string host = name;
    write_text(dir / ".trace.txt.999999999.partial", "left by a killed run of an earlier version");
    // Linux process ids stay below 4194304 or so, hence 999999999 can belong to no running process
    // and marks a writer that is gone.
    write_text(dir / fmt::format(".trace.txt.999999999@{}.partial", host), "left by a killed run");
    write_text(dir / ".other.txt.999999999.partial", "another target's");
    // The folder is not empty, so a removal that takes only files or empty folders would leave it
    // and fail the test.
    fs::create_directories(dir / fmt::format(".rep.999999999@{}.partial", host) / "figures");
    fs::create_directories(dir / fmt::format(".v.999999999@{}.records", host));
    fs::create_directories(dir / ".v.records.999999999");
    // The parent's id belongs to a process that is running during the test, which makes this
    // temporary a live writer's.
    const std::string live = fmt::format(".trace.txt.{}@{}.partial", getppid(), host);
    write_text(dir / live, "a live one");
    write_text(dir / ".trace.txt.999999999@elsewhere.partial", "another host's");
    // Starts with a dot and holds the same dead id, but its ending is not one of a temporary, so
    // the id alone must not be enough for removal.
    write_text(dir / ".notes.999999999.txt", "the user's own");
    StagedFile file(dir / "trace.txt");
    // Nothing was streamed, yet the commit must still create an empty trace.txt, which the
    // expected list holds.
    file.commit();
    std::vector<std::string> kept{".notes.999999999.txt", ".trace.txt.999999999@elsewhere.partial", live,
                                  "trace.txt"};
    // The place of the live name depends on the parent's id and the host name, so the list cannot
    // be written down in sorted order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
}

// ---- The set in a reused directory -------------------------------------------------

// What a directory's result files say, checked against each other: run.json
// names exactly the files beside it, with their sizes; scalars.csv and
// statistics.csv agree with run.json and with each other, vectors.csv with
// statistics.csv. Returns the seed of the run the files are of (run.json's, or
// 0 without it). Packets sent equal packets generated only in a run that was
// not stopped between the two.
std::uint64_t check_consistent_set(const fs::path& dir, bool all_sent_arrived = true) {
    // Name to size of each file found. Temporaries are left out because a killed run may leave
    // some, and they are no part of a set.
    std::map<std::string, std::uintmax_t> present;
    for (const auto& name : names_in(dir))
        if (!name.ends_with(".partial")) present[name] = fs::file_size(dir / name);

    std::uint64_t packets_generated = 0;
    bool have_scalars = false;
    if (present.count("scalars.csv")) {
        for (const auto& row : read_csv(dir / "scalars.csv"))
            if (row.size() == 4 && row[2] == "Packets generated") {
                packets_generated = std::stoull(row[3]);
                have_scalars = true;
            }
    }
    // sent adds up the one traffic statistic over its rows, as several processes may each have
    // one; writes adds up the fourth column of all rows. Row 0 is the header and is skipped.
    std::uint64_t sent = 0, writes = 0;
    if (present.count("statistics.csv")) {
        const auto rows = read_csv(dir / "statistics.csv");
        for (std::size_t i = 1; i < rows.size(); ++i) {
            writes += std::stoull(rows[i][3]);
            if (rows[i][2] == "Generator.Traffic Sent (packets/sec)") sent += std::stoull(rows[i][3]);
        }
        // Without a packet count from scalars.csv there is nothing to compare with: the zero it
        // starts from would look like a mismatch.
        if (have_scalars && all_sent_arrived) {
            EXPECT_EQ(sent, packets_generated) << "scalars.csv and statistics.csv of two runs";
        }
        if (present.count("vectors.csv")) {
            // One line for each write and one for the header: statistics with 10, 20 and 5 writes
            // need 36 rows in vectors.csv.
            EXPECT_EQ(read_csv(dir / "vectors.csv").size(), writes + 1)
                << "vectors.csv and statistics.csv of two runs";
        }
    }
    // The comparisons above have already run, so files mixed from two runs are noticed even
    // without run.json. Zero is free to mean no set because the tests here use seeds from 1 up.
    if (!present.count("run.json")) return 0;

    const json run = json::parse(read_text(dir / "run.json"));
    std::map<std::string, std::uintmax_t> named;
    for (const auto& file : run["files"]) named[file["name"]] = file["bytes"];
    // run.json does not list itself, so it has to leave the map before the comparison. The maps
    // are equal only if no file is missing, extra or of another size.
    present.erase("run.json");
    EXPECT_EQ(present, named) << "run.json names other files than those beside it";
    for (const auto& process : run["processes"])
        for (const auto& scalar : process["scalars"])
            if (scalar["name"] == "Packets generated") {
                EXPECT_EQ(scalar["value"], packets_generated);
            }
    return run["seed"];
}

TEST(ResultSet, ReusedDirectoryHoldsOnlyTheNewSetAndSaysWhatWentAway) {
    TempDir dir;
    ASSERT_EQ(
        run_cpchsim({"run", "--quiet", "--duration", "2", "--vectors", "--trace", "--out", "out"}, dir.path())
            .status,
        0);
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"run.json", "scalars.csv", "statistics.csv",
                                                               "trace.txt", "vectors.csv"}));
    // No seed was given, so this also fixes 1 as the default seed.
    EXPECT_EQ(check_consistent_set(dir / "out"), 1u);
    // The second run writes no vectors.csv, so this leftover must go although its target is not
    // among the files being written.
    write_text(dir / "out" / ".vectors.csv.999999999.partial", "left by a killed run");

    const auto second = run_cpchsim({"run", "--duration", "2", "--seed", "7", "--out", "out"}, dir.path());
    ASSERT_EQ(second.status, 0) << second.err;
    // The second run has neither --vectors nor --trace. Their files from the first run must go, or
    // the folder would hold results of two runs.
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"run.json", "scalars.csv", "statistics.csv"}));
    EXPECT_EQ(check_consistent_set(dir / "out"), 7u);
    EXPECT_THAT(second.err, HasSubstr("removed out/vectors.csv of an earlier run"));
    EXPECT_THAT(second.err, HasSubstr("removed out/trace.txt of an earlier run"));
}

// ---- Kills inside the write --------------------------------------------------------

// A run whose vectors.csv takes a while to write.
constexpr const char* large_run = R"([run]
duration = 1

[[process]]
name = "src"
model = "umts_source"
count = 16
[process.attributes]
"Interarrival Time" = 24

[[process]]
name = "queue"
model = "umts_queue_cpch"
)";

using Clock = std::chrono::steady_clock;

// Waits until the command's first temporary shows in out, or until it ends.
Clock::time_point started_writing(const fs::path& out, RunningCommand& command) {
    // Temporaries carry the writer's process id before the @, so leftovers of a run killed earlier
    // are not taken for the start of this one.
    const std::string mark = fmt::format(".{}@", command.pid());
    while (command.running()) {
        std::error_code ec;
        // The folder may be missing or change while it is read. With the error code nothing
        // throws: an error ends this scan and the outer loop starts another.
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
            if (const std::string name = it->path().filename().string();
                name.ends_with(".partial") && name.find(mark) != std::string::npos)
                return Clock::now();
        std::this_thread::yield();
    }
    // Reached when the command ended with no temporary seen, so the time returned does not prove
    // that a write began.
    return Clock::now();
}

TEST(ResultSet, KillsAtAnyMomentOfTheWriteLeaveOneRunsFilesOrNone) {
    TempDir dir;
    write_text(dir / "large.toml", large_run);
    const std::vector<std::string> args{"run", "large.toml", "--quiet", "--vectors", "--out", "out"};
    const auto with_seed = [&](int seed) {
        auto a = args;
        a.insert(a.end(), {"--seed", std::to_string(seed)});
        return a;
    };
    fs::create_directories(dir / "out");

    // How long the write takes, from the first temporary to the end: the
    // median of three runs.
    std::vector<std::chrono::microseconds> windows;
    // All three runs use seed 1, so the set left in out is known whichever of them gives the
    // median.
    for (int i = 0; i < 3; ++i) {
        RunningCommand calibration(with_seed(1), dir.path());
        const auto first = started_writing(dir / "out", calibration);
        ASSERT_EQ(calibration.wait().status, 0);
        windows.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first));
    }
    std::sort(windows.begin(), windows.end());
    // With three sorted values the middle one is at index 1, and a single slow run does not
    // stretch the window.
    const auto window = windows[1];
    ASSERT_EQ(check_consistent_set(dir / "out"), 1u);

    // Carried from one kill to the next. Once a kill has left no set, only the next run's own seed
    // or none is accepted, as the earlier set cannot come back.
    std::optional<std::uint64_t> committed = 1;  // the seed of the set in out, if one
    std::map<std::string, int> states;
    constexpr int kills = 16;
    for (int i = 0; i < kills; ++i) {
        // Seeds 2 to 17, each used once and none equal to the calibration's 1, so the seed in
        // run.json tells which run wrote the set.
        const auto seed = static_cast<std::uint64_t>(2 + i);
        RunningCommand command(with_seed(static_cast<int>(seed)), dir.path());
        // Aims at the middle of each of 16 equal slices of the window: 1/32 of it for the first
        // kill, 31/32 for the last. With a window of 32000 us that is 1000 us to 31000 us after
        // the first temporary. Multiplying before dividing keeps the whole microseconds from being
        // rounded early.
        std::this_thread::sleep_until(started_writing(dir / "out", command) +
                                      window * (2 * i + 1) / (2 * kills));
        command.send(SIGKILL);
        // The run may end before the signal reaches it; it then counts as finished, and its set
        // must be consistent all the same.
        const bool killed = command.wait().signal == SIGKILL;
        const std::uint64_t seen = check_consistent_set(dir / "out");
        EXPECT_TRUE(seen == 0 || seen == seed || (committed && seen == *committed))
            << "kill " << i << ": a set of seed " << seen;
        EXPECT_LE(temporaries_in(dir / "out").size(), 3u);  // this run's at most: earlier ones are gone
        // Whether the kill hit is asked first, so a run that finished is not counted under the new
        // set, though its seed is the new one.
        ++states[!killed        ? "finished before the kill"
                 : seen == 0    ? "no set"
                 : seen == seed ? "the new set"
                                : "the earlier set"];
        committed = seen == 0 ? std::nullopt : std::optional<std::uint64_t>(seen);
    }
    std::string summary;
    for (const auto& [state, count] : states) summary += fmt::format(" {}: {};", state, count);
    // Which states come up depends on timing, so they are reported and not asserted.
    RecordProperty("states", summary);
    std::cout << "after " << kills << " kills in a write of " << window.count() << " us:" << summary << '\n';

    // The next whole run leaves its set and no temporary of the killed ones.
    ASSERT_EQ(run_cpchsim(with_seed(99), dir.path()).status, 0);
    EXPECT_EQ(check_consistent_set(dir / "out"), 99u);
    EXPECT_EQ(temporaries_in(dir / "out"), std::vector<std::string>{});
}

// ---- Signals during a run ------------------------------------------------------------

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheRunInterrupted) {
    const int signal = GetParam();
    TempDir dir;
    // The simulated duration is far too long to be reached, so the signal is what ends the run.
    // The trace goes beside out, not into it.
    RunningCommand command({"run", "--quiet", "--duration", "1e9", "--trace-file", "trace.txt", "--trace",
                            "queue", "--out", "out"},
                           dir.path());
    // Asking whether the command still runs keeps the loop from spinning for good if it fails
    // before making the folder.
    while (!fs::exists(dir / "out") && command.running())
        std::this_thread::yield();  // handlers in place by now
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    command.send(signal);
    const auto outcome = command.wait();

    EXPECT_EQ(outcome.signal, signal) << outcome.err;  // a shell sees 128 + signal
    EXPECT_THAT(outcome.err,
                HasSubstr(fmt::format("the run interrupted by {}", signal == SIGINT ? "SIGINT" : "SIGTERM")));
    EXPECT_THAT(outcome.out, HasSubstr("interrupted by"));  // the table
    const json run = json::parse(read_text(dir / "out" / "run.json"));
    EXPECT_EQ(run["end"]["status"], "interrupted");
    // The process itself dies of the signal, while run.json records the number a shell would show:
    // 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(run["end"]["exit_status"], 128 + signal);
    EXPECT_LT(run["simulated_time"].get<double>(), 1e9);
    check_consistent_set(dir / "out", false);
    EXPECT_TRUE(fs::exists(dir / "trace.txt"));
    // A temporary lies beside its target, so the trace's would be in this folder and the results'
    // in out. Both are looked at.
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(dir / "out"), std::vector<std::string>{});
}

TEST(StopSignals, ASecondOneEndsTheCommandAtOnce) {
    TempDir dir;
    write_text(dir / "slow_end.toml", run_ender_scenario("1e9", "action = 5"));
    RunningCommand command({"run", "slow_end.toml", "--quiet", "--out", "out"}, dir.path());
    while (!fs::exists(dir / "out") && command.running()) std::this_thread::yield();
    command.send(SIGINT);
    while (!fs::exists(dir / "run_ender.ending") && command.running()) std::this_thread::yield();
    // Taken just before the second signal, so the limit below covers only the time from there to
    // the end. At 20 seconds it is well under the minute the ending would take if waited for.
    const auto second = Clock::now();
    command.send(SIGINT);  // while the run's end takes its minute
    const auto outcome = command.wait();
    EXPECT_EQ(outcome.signal, SIGINT);
    EXPECT_LT(Clock::now() - second, std::chrono::seconds(20));
    // The folder made at the start remains, but the second signal comes before any result is in
    // place, and no temporary may stay either.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
}

// The function gives the tests readable names ending in SIGINT or SIGTERM instead of an index.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM), [](const auto& info) {
    return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
});

// ---- Full disks ---------------------------------------------------------------------

// A small file system of its own when one can be mounted; otherwise a limit
// of the file size, which fails writes the same way with another reason.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(disk_);
        // The mount needs a folder to cover, so that is created first, and it needs privileges a
        // test often lacks. A refusal is no error here; it selects the file size limit.
        mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") == 0;
        // The same 262144 bytes as the mounted disk, but counted for each file separately, where
        // the disk counts all its files together.
        if (!mounted_) limits_.file_size = 256 * 1024;
    }
    void TearDown() override {
        // Detaches even if something still uses the disk. TearDown runs before dir_ is destroyed,
        // so the folder is no longer a mount point when the temporary directory goes.
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }
    // limits_ keeps its defaults when the disk is mounted. No working directory is given, so the
    // tests pass paths built from disk_ and dir_.
    CommandOutcome run(const std::vector<std::string>& args) { return run_cpchsim(args, {}, limits_); }
    // The system's texts for ENOSPC and EFBIG, the errors a full disk and an exceeded file size
    // limit give.
    std::string reason() const { return mounted_ ? "No space left on device" : "File too large"; }

    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in order of
    // declaration.
    fs::path disk_ = dir_ / "disk";
    bool mounted_ = false;
    CommandLimits limits_;
};

TEST_F(FullDisk, ResultsThatDoNotFitGiveStatusThreeAndLeaveTheEarlierSetWhole) {
    const std::string out = (disk_ / "out").string();
    // Without vectors the set is small enough to fit. It is the earlier set that the failing run
    // must leave alone.
    ASSERT_EQ(run({"run", "--quiet", "--duration", "1", "--out", out}).status, 0);
    const std::string earlier = read_text(disk_ / "out" / "run.json");

    const auto outcome = run({"run", "--quiet", "--seed", "2", "--vectors", "--out", out});
    EXPECT_EQ(outcome.status, 3);
    EXPECT_THAT(outcome.err, HasSubstr("vectors.csv: cannot be written: " + reason()));
    EXPECT_THAT(outcome.err, HasSubstr("the result set of an earlier run"));
    EXPECT_THAT(outcome.out, HasSubstr("Packets success"));  // still printed
    // Compared as text, so even a rewritten run.json with other contents shows. The next check
    // then holds the files beside it to the names and sizes it lists.
    EXPECT_EQ(read_text(disk_ / "out" / "run.json"), earlier);
    EXPECT_EQ(check_consistent_set(disk_ / "out"), 1u);
    EXPECT_EQ(temporaries_in(disk_ / "out"), std::vector<std::string>{});
}

TEST_F(FullDisk, ATraceThatDoesNotFitLeavesTheResultsWritten) {
    // Only the trace goes to the small disk; the results go to a folder outside it and can still
    // be written.
    const auto outcome = run({"run", "--quiet", "--duration", "5", "--trace", "--trace-file",
                              (disk_ / "trace.txt").string(), "--out", (dir_ / "out").string()});
    EXPECT_EQ(outcome.status, 3);
    EXPECT_THAT(outcome.err, HasSubstr("trace.txt: cannot be written: " + reason()));
    const json run = json::parse(read_text(dir_ / "out" / "run.json"));
    // The status and the reason of the failed trace stand in run.json, so the trace has to be
    // finished with before run.json is written.
    EXPECT_EQ(run["end"]["exit_status"], 3);
    EXPECT_THAT(run["end"]["write_failures"][0].get<std::string>(), HasSubstr(reason()));
    check_consistent_set(dir_ / "out");
    // Neither a cut-off trace.txt nor its temporary may stay on the disk.
    EXPECT_EQ(names_in(disk_), std::vector<std::string>{});
}

}  // namespace
}  // namespace cpchsim::test_support
