// A standard output that cannot take what a command prints (a full disk,
// here a file-size limit) is an error of its own, never a success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cpchsim::test_support::CommandLimits;
using cpchsim::test_support::run_cpchsim;
using cpchsim::test_support::TempDir;
using ::testing::HasSubstr;

const fs::path scenarios = fs::path(CPCHSIM_SOURCE_DIR) / "scenarios";

struct PrintingCommand {
    std::string name;
    std::vector<std::string> args;
    friend void PrintTo(const PrintingCommand& c, std::ostream* os) { *os << c.name; }
};

class FullStandardOutput : public ::testing::TestWithParam<PrintingCommand> {};

// Files of the process may not grow past 300 bytes: what it prints is more,
// the one line of its message less.
TEST_P(FullStandardOutput, EndsWithStatusFiveAndSaysSo) {
    const TempDir dir;
    const auto outcome = run_cpchsim(GetParam().args, dir.path(), CommandLimits{300});
    EXPECT_EQ(outcome.status, 5) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("cpchsim: standard output could not be written"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FullStandardOutput,
    ::testing::Values(PrintingCommand{"Run", {"run", "--quiet", "--duration", "1"}},
                      PrintingCommand{"RunJson", {"run", "--quiet", "--duration", "1", "--format", "json"}},
                      PrintingCommand{"Check", {"check", (scenarios / "four_sources.toml").string()}},
                      PrintingCommand{"Models", {"models"}}, PrintingCommand{"Init", {"init"}},
                      PrintingCommand{"Help", {"--help"}}, PrintingCommand{"HelpOfRun", {"run", "--help"}}),
    [](const auto& info) { return info.param.name; });

// The version's one line is shorter than the message: standard error is
// full too, and the status alone tells.
TEST(FullStandardOutput, TakesNoVersionAsSuccess) {
    const TempDir dir;
    EXPECT_EQ(run_cpchsim({"--version"}, dir.path(), CommandLimits{10}).status, 5);
}

}  // namespace
