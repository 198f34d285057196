// The README's example run is what the command prints: the default scenario
// (seed 1, 60 s) gives the README's table figure for figure, so the two cannot
// drift apart. A change of results or of the table is a change of the README.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.hpp"

namespace cpchsim::app::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of the code block that follows "prints a table:" in the README.
std::vector<std::string> readme_example() {
    const std::string readme = read_text(fs::path(CPCHSIM_SOURCE_DIR) / "README.md");
    const std::string opening = "prints a table:\n\n```\n";
    const auto start = readme.find(opening);
    if (start == std::string::npos) return {};
    const auto body = start + opening.size();
    return lines_of(readme.substr(body, readme.find("```\n", body) - body));
}

// The label of a table line: the text before its first run of two spaces.
std::string label_of(const std::string& line) {
    const auto indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) return line;
    return line.substr(0, line.find("  ", indent));
}

// Scalar lines: those under a process's "  scalars" heading.
std::size_t scalar_count(const std::vector<std::string>& table) {
    std::size_t count = 0;
    bool in_scalars = false;
    for (const std::string& line : table) {
        if (!line.starts_with("    "))
            in_scalars = line == "  scalars";
        else if (in_scalars)
            ++count;
    }
    return count;
}

// Wall-clock figures differ from run to run: only their labels are compared.
bool is_wall_clock(const std::string& line) {
    return line.starts_with("    wall time ") || line.starts_with("    events per second ");
}

TEST(ReadmeExample, DefaultRunPrintsTheReadmeTable) {
    const std::vector<std::string> example = readme_example();
    ASSERT_EQ(scalar_count(example), 11u) << "the README's example shows every scalar of the default run";
    ASSERT_THAT(example, ::testing::Contains(::testing::StartsWith("    events  ")));

    const auto outcome = run_cpchsim({"run", "--quiet"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> printed = lines_of(outcome.out);
    ASSERT_EQ(printed.size(), example.size()) << outcome.out;
    for (std::size_t i = 0; i < example.size(); ++i) {
        if (is_wall_clock(example[i])) {
            EXPECT_EQ(label_of(printed[i]), label_of(example[i])) << "line " << i + 1;
        } else {
            EXPECT_EQ(printed[i], example[i]) << "line " << i + 1;
        }
    }
}

}  // namespace
}  // namespace cpchsim::app::testing
