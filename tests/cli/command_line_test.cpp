// The command line's one dialect: help of the usual kind for cpchsim and
// each command, and every malformed command line answered with one line
// that says what is wrong, the nearest valid word, and which help to read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.hpp"

namespace cpchsim::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both Help tests loop over this list, so a command left out of it has neither its own help text
// nor its entry in the general help checked. "help" is in the list because it must describe itself
// as well.
const std::vector<std::string> commands{"run",   "check",   "init",   "models", "find-file",
                                        "study", "results", "report", "plot",   "help"};

// getline strips the newline, so each size is the width of the text alone. A final newline adds no
// empty last line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Help, EveryCommandsHelpIsTheSameBothWaysAndFitsEightyColumns) {
    for (const auto& command : commands) {
        const auto asked = run_cpchsim({"help", command});
        const auto flag = run_cpchsim({command, "--help"});
        // ASSERT leaves the whole test, not just this pass of the loop, so the commands after a
        // failing one go unchecked in that run.
        ASSERT_EQ(asked.status, 0) << command << asked.err;
        EXPECT_EQ(flag.status, 0) << command;
        EXPECT_EQ(asked.out, flag.out) << command;
        EXPECT_THAT(asked.out, StartsWith("Usage: cpchsim " + command)) << command;
        EXPECT_THAT(asked.out, HasSubstr("\nExit status:\n")) << command;
        // size() counts bytes, so a character outside ASCII takes up more than one of the 80.
        for (const auto& line : lines_of(asked.out)) EXPECT_LE(line.size(), 80u) << command << ": " << line;
        // Plain metavars: no type names or ranges from the parser.
        for (const auto* noise : {"TEXT", "UINT", "FLOAT", "POSITIVE", " in ["})
            EXPECT_THAT(asked.out, ::testing::Not(HasSubstr(noise))) << command;
    }
}

TEST(Help, ListsEveryCommandAndTheVersionNamesCommitAndCompiler) {
    const auto help = run_cpchsim({"help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(run_cpchsim({"--help"}).out, help.out);
    // The newline and two spaces before the name and the space after it pin the match to the start
    // of an indented entry. A mention of "run" in running text, or a longer word that begins with
    // it, does not count.
    for (const auto& command : commands) EXPECT_THAT(help.out, HasSubstr("\n  " + command + " ")) << command;
    for (const auto& line : lines_of(help.out)) EXPECT_LE(line.size(), 80u) << line;
    const auto version = run_cpchsim({"--version"});
    EXPECT_EQ(version.status, 0);
    // The commit part takes digits, lower-case letters and hyphens, so a hash with a suffix such
    // as 3fa9c1-dirty matches as well as a bare one. The pattern is not anchored at its end; the
    // line count below rules out any further line.
    EXPECT_THAT(version.out,
                ::testing::ContainsRegex(R"(^cpchsim [0-9.]+ \(commit [0-9a-z-]+, (gcc|clang) [^)]+\))"));
    EXPECT_EQ(lines_of(version.out).size(), 1u);
}

// A malformed command line: status 1, one line on standard error in the
// command's words, nothing on standard output.
struct BadLine {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters and digits.
    std::string name;
    // One element is one argument, so "my file.toml" reaches the program with its space intact.
    std::vector<std::string> args;
    std::string message;  // the whole line after "cpchsim: "
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a
    // dump of the struct's bytes.
    friend void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }
};

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLine, Refused) {
    const auto& c = GetParam();
    // The directory starts without the x.toml or x.db that some cases name, so the expected
    // message shows that the bad option is reported ahead of the absent file.
    TempDir dir;
    const auto outcome = run_cpchsim(c.args, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // Equality over the whole text, final newline included, is what holds the program to a single
    // line: a second message or a stray warning fails the case.
    EXPECT_EQ(outcome.err, "cpchsim: " + c.message + "\n");
}

// Where two words are suggested, the nearer comes first: "lifi" is one letter from "lifo" and two
// from "fifo", so "lifo" leads. A value joined to a misspelt option is left out of the quoted
// word, so "--job=2" is reported as "--job", and a short form is reported under its long name, so
// "-j 0" speaks of --jobs. The largest seed is 2^63 - 1.
INSTANTIATE_TEST_SUITE_P(
    Cli, BadCommandLine,
    ::testing::Values(
        BadLine{"NoCommand", {}, "a command is required (see cpchsim --help)"},
        BadLine{
            "UnknownCommand", {"rn"}, "\"rn\" is not a command; did you mean \"run\"? (see cpchsim help)"},
        BadLine{"HelpOfAnUnknownCommand",
                {"help", "studdy"},
                "\"studdy\" is not a command; did you mean \"study\"? (see cpchsim help)"},
        BadLine{"MisspeltOption",
                {"run", "--sed", "3"},
                "\"--sed\" is not an option of cpchsim run; did you mean \"--set\" or \"--seed\"? (see "
                "cpchsim run --help)"},
        BadLine{"MisspeltOptionWithValue",
                {"study", "x.toml", "--job=2"},
                "\"--job\" is not an option of cpchsim study; did you mean \"--jobs\" or "
                "\"--db\"? (see cpchsim study --help)"},
        BadLine{
            "OptionBeforeTheCommand",
            {"--seed", "3", "run", "my file.toml"},
            "options go after the command: cpchsim run --seed 3 \"my file.toml\" (see cpchsim run --help)"},
        BadLine{"MissingArgument", {"study"}, "FILE is missing (see cpchsim study --help)"},
        BadLine{"MissingValue", {"run", "--out"}, "--out needs a value: DIR (see cpchsim run --help)"},
        BadLine{"ExtraArgument",
                {"run", "a.toml", "b.toml"},
                "unexpected argument \"b.toml\" (see cpchsim run --help)"},
        BadLine{
            "FormatNotOneOf",
            {"results", "x.db", "--format", "tabel"},
            "--format: \"tabel\" is not one of table, csv, json, latex; did you mean \"table\"? (see cpchsim "
            "results --help)"},
        BadLine{"DurationNotSeconds",
                {"run", "--duration", "abc"},
                "--duration: \"abc\" is not a number of seconds (0 or more) (see cpchsim run --help)"},
        BadLine{"JobsZero",
                {"study", "x.toml", "-j", "0"},
                "--jobs: \"0\" is not a whole number of 1 or more (see cpchsim study --help)"},
        BadLine{
            "ResultsConfidenceOutOfRange",
            {"results", "x.db", "--confidence", "0.3"},
            "--confidence: \"0.3\" is not a confidence level in 0.5..0.9999 (see cpchsim results --help)"},
        BadLine{"ReportConfidenceOutOfRange",
                {"report", "x.db", "--confidence", "1"},
                "--confidence: \"1\" is not a confidence level in 0.5..0.9999 (see cpchsim report --help)"},
        BadLine{"TieOrderNotOneOf",
                {"check", "x.toml", "--tie-order", "lifi"},
                "--tie-order: \"lifi\" is not one of fifo, lifo, random; did you mean \"lifo\" or "
                "\"fifo\"? (see cpchsim check --help)"},
        BadLine{"SeedNotASeed",
                {"run", "--seed", "x"},
                "--seed: \"x\" is not a seed: a seed is a whole number in 0 .. 9223372036854775807 (see "
                "cpchsim run --help)"},
        BadLine{"VectorsWithoutOut",
                {"run", "--vectors"},
                "--vectors: vectors.csv is written into the result folder; add --out DIR (see cpchsim run "
                "--help)"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, ShortFormsMeanTheLongOnes) {
    TempDir dir;
    // The relative "out" is resolved in the temporary directory, where the last check looks for
    // it. One second of duration keeps the run short.
    const auto outcome = run_cpchsim({"run", "-q", "-o", "out", "--duration", "1"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Empty standard error is the evidence that -q was taken as the quiet option, as run.json
    // below is for -o.
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "out/run.json"));
}

}  // namespace
}  // namespace cpchsim::test_support
