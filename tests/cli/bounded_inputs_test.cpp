// Inputs that cannot run away: a FIFO, a device or a directory given as a
// scenario, study or record file is refused at once with what it is, a file
// beyond its reader's limit before it is read; and runs that cannot run
// away: simulated time that stops advancing ends the run as a model error,
// and a trace or record beyond its limit is not written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::test_support::read_text;
using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::TempDir;
using cpchsim::test_support::write_text;
using ::testing::HasSubstr;

struct NotAFile {
    std::string name;
    std::string what;  // as the message says it
    friend void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }
};

// Makes `path` the thing the case names.
void make(const fs::path& path, const std::string& name) {
    if (name == "DevZero") fs::create_symlink("/dev/zero", path);
    if (name == "Fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (name == "Directory") fs::create_directory(path);
}

class InputThatIsNoFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(InputThatIsNoFile, IsRefusedAtOnceAsAScenarioOrStudyFile) {
    TempDir dir;
    make(dir / "s.toml", GetParam().name);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"run", "s.toml"},
                                                    {"check", "s.toml"},
                                                    {"study", "s.toml", "--status"},
                                                    {"study", "s.toml"}}) {
        const auto outcome = run_cpchsim(command, dir.path());
        EXPECT_EQ(outcome.status, 1) << command[0] << ": " << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("s.toml: is " + GetParam().what + ", not a regular file"))
            << command[0];
        EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("bad_alloc")));
    }
}

// Each record of a result folder in turn stands for the thing.
TEST_P(InputThatIsNoFile, IsRefusedAtOnceAsARecordOfTheViewer) {
    TempDir dir;
    ASSERT_EQ(run_cpchsim({"run", "--quiet", "--duration", "1", "--out", "out", "--trace", "--animate",
                           "--packets", "--vectors"},
                          dir.path())
                  .status,
              0);
    for (const char* record : {"run.json", "trace.txt", "animation.tsv", "packets.tsv", "vectors.csv"}) {
        const fs::path kept = dir / (std::string(record) + ".kept");
        fs::rename(dir / "out" / record, kept);
        make(dir / "out" / record, GetParam().name);
        const auto outcome = run_cpchsim({"view", "out", "--out", "page"}, dir.path());
        EXPECT_EQ(outcome.status, 1) << record << ": " << outcome.err;
        EXPECT_THAT(outcome.err,
                    HasSubstr(fmt::format("{}: is {}, not a regular file", record, GetParam().what)))
            << record;
        EXPECT_FALSE(fs::exists(dir / "page" / "index.html")) << record;
        fs::remove(dir / "out" / record);
        fs::rename(kept, dir / "out" / record);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InputThatIsNoFile,
                         ::testing::Values(NotAFile{"DevZero", "a device"}, NotAFile{"Fifo", "a FIFO"},
                                           NotAFile{"Directory", "a directory"}),
                         [](const auto& info) { return info.param.name; });

// A scenario file beyond the limit is refused by its size before it is read
// (the file is sparse: it takes no room on the disk).
TEST(InputBeyondItsLimit, IsRefusedBeforeItIsRead) {
    TempDir dir;
    write_text(dir / "s.toml", "[run]\nduration = 1\n");
    fs::resize_file(dir / "s.toml", (std::uintmax_t{16} << 20) + 1);
    const auto outcome = run_cpchsim({"check", "s.toml"}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("s.toml: is 16.0 MiB, more than the 16 MiB a scenario or study file "
                                       "may be"));
}

// A model that schedules itself at one instant for ever.
std::string stuck_run(const std::string& run_settings) {
    return fmt::format(
        "[run]\nduration = 10\nmodel_dirs = [\"{}\"]\n{}[[process]]\nname = \"stuck\"\nmodel = "
        "\"run_ender\"\n[process.attributes]\naction = 8\nat = 0.5\n",
        RUN_ENDER_MODEL_DIR, run_settings);
}

// Simulated time stuck at 0.5 s ends the run as a model error naming the
// process and the time, at the limit [run] gives, with every record written
// whole up to there; without it, at the default of 10 million events.
TEST(RunWhoseTimeStopsAdvancing, EndsAsAModelError) {
    TempDir dir;
    write_text(dir / "s.toml", stuck_run("stuck_events = 100000\n"));
    const auto outcome = run_cpchsim(
        {"run", "s.toml", "--quiet", "--out", "out", "--trace", "--animate", "--packets"}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Model error: simulated time stuck at 0.500000000 s: "));
    EXPECT_THAT(outcome.err, HasSubstr("is 100000); the last one served process stuck (run_ender)"));
    const std::string run_json = read_text(dir / "out" / "run.json");
    EXPECT_THAT(run_json, HasSubstr("\"events\": 10"));
    EXPECT_THAT(run_json, HasSubstr("trace.txt"));
    EXPECT_LT(fs::file_size(dir / "out" / "trace.txt"), std::uintmax_t{64} << 20);

    write_text(dir / "default.toml", stuck_run(""));
    const auto by_default = run_cpchsim({"run", "default.toml", "--quiet", "--format", "json"}, dir.path());
    EXPECT_EQ(by_default.status, 2) << by_default.err;
    EXPECT_THAT(by_default.err, HasSubstr("(the limit, [run] stuck_events, is 10000000)"));
}

// A trace beyond the record limit is not written, the disk is not filled,
// and the rest of the result set is.
TEST(RecordBeyondItsLimit, IsNotWrittenAndTheRunSaysSo) {
    TempDir dir;
    write_text(dir / "s.toml", stuck_run("stuck_events = 200000\n"));
    const auto outcome = run_cpchsim(
        {"run", "s.toml", "--quiet", "--out", "out", "--trace", "--record-limit", "64K"}, dir.path());
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("out/trace.txt: not written: the run wrote more than its limit of "
                                       "64 KiB to it (--record-limit SIZE raises it)"));
    EXPECT_FALSE(fs::exists(dir / "out" / "trace.txt"));
    EXPECT_TRUE(fs::exists(dir / "out" / "run.json"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename());
    EXPECT_THAT(left, ::testing::Not(::testing::Contains(::testing::HasSubstr("partial"))));
    // The trace on standard error is bounded the same way.
    const auto on_stderr =
        run_cpchsim({"run", "s.toml", "--quiet", "--trace", "--record-limit", "64K"}, dir.path());
    EXPECT_EQ(on_stderr.status, 3);
    EXPECT_LT(on_stderr.err.size(), std::size_t{70} << 10);
    EXPECT_THAT(on_stderr.err, HasSubstr("cpchsim: the trace on standard error stopped at its limit of 64 "
                                         "KiB (--record-limit SIZE raises it)"));
    const auto bad = run_cpchsim({"run", "s.toml", "--record-limit", "lots"}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("--record-limit: \"lots\" is not a size"));
}

}  // namespace
