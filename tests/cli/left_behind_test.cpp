// Nothing left behind: the temporaries of a report and a run --view killed
// part way (they carry the writer's PID and host) are removed by the next
// command that writes in the same folder, and a live writer's are left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::RunningCommand;
using cpchsim::test_support::TempDir;
using cpchsim::test_support::write_text;

// The names in `dir` that end with `kind` and carry the PID.
std::vector<std::string> temporaries_of(const fs::path& dir, int pid, const std::string& kind) {
    std::vector<std::string> found;
    const std::string mark = fmt::format(".{}@", pid);
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(kind) && name.find(mark) != std::string::npos) found.push_back(name);
    }
    return found;
}

// Kills the command once its temporary shows; whether it did.
bool killed_while_writing(RunningCommand& command, const fs::path& dir, const std::string& kind) {
    while (command.running()) {
        if (!temporaries_of(dir, command.pid(), kind).empty()) {
            command.send(SIGKILL);
            command.wait();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

const std::string study_text = R"([run]
duration = 0.5

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
seed = 2
replications = 2
[study.vary]
"src.Interarrival Time" = [24, 48, 96]
)";

TEST(KilledWriters, LeaveNothingTheNextCommandDoesNotRemove) {
    TempDir dir;
    write_text(dir / "s.toml", study_text);
    ASSERT_EQ(run_cpchsim({"study", "s.toml", "--quiet"}, dir.path()).status, 0);

    RunningCommand report({"report", "s.db", "--out", "rep"}, dir.path());
    const int report_pid = report.pid();
    ASSERT_TRUE(killed_while_writing(report, dir.path(), ".partial")) << "the report ended first";
    RunningCommand view({"run", "--quiet", "--duration", "3600", "--view", "v"}, dir.path());
    const int view_pid = view.pid();
    ASSERT_TRUE(killed_while_writing(view, dir.path(), ".records")) << "the run ended first";
    ASSERT_FALSE(temporaries_of(dir.path(), report_pid, ".partial").empty());
    ASSERT_FALSE(temporaries_of(dir.path(), view_pid, ".records").empty());

    // A run's result folder in the same place tidies both up.
    const auto run = run_cpchsim({"run", "--quiet", "--duration", "1", "--view", "v2"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(temporaries_of(dir.path(), report_pid, ".partial"), ::testing::IsEmpty());
    EXPECT_THAT(temporaries_of(dir.path(), view_pid, ".records"), ::testing::IsEmpty());
    // A page a killed view left half written in its folder is no stranger's
    // file: the next view there takes it away.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    write_text(dir / "v2" / fmt::format(".index.html.999999999@{}.partial", host), "<html>");
    const auto again_view = run_cpchsim({"run", "--quiet", "--duration", "1", "--view", "v2"}, dir.path());
    EXPECT_EQ(again_view.status, 0) << again_view.err;
    EXPECT_THAT(temporaries_of(dir / "v2", 999999999, ".partial"), ::testing::IsEmpty());
    // So does a report, of what a killed one leaves.
    RunningCommand again({"report", "s.db", "--out", "rep"}, dir.path());
    const int again_pid = again.pid();
    ASSERT_TRUE(killed_while_writing(again, dir.path(), ".partial"));
    const auto report_after = run_cpchsim({"report", "s.db", "--out", "rep"}, dir.path());
    EXPECT_EQ(report_after.status, 0) << report_after.err;
    EXPECT_THAT(temporaries_of(dir.path(), again_pid, ".partial"), ::testing::IsEmpty());
}

}  // namespace
