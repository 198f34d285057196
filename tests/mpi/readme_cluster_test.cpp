// The README's cluster commands run as written on this machine (with the
// options mpirun needs here), and the store they leave gives the results of
// the local runner on the same study file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "mpirun_test_support.hpp"

namespace cpchsim::mpi::testing {
namespace {

namespace fs = std::filesystem;
using app::testing::run_cpchsim;

// The words of each line of the first sh block after `heading`.
std::vector<std::vector<std::string>> commands_after(const std::string& heading) {
    const std::string readme = read_text(fs::path(CPCHSIM_SOURCE_DIR) / "README.md");
    const auto section = readme.find(heading);
    const std::string opening = "```sh\n";
    const auto start = readme.find(opening, section);
    if (section == std::string::npos || start == std::string::npos) return {};
    const auto body = start + opening.size();
    std::istringstream lines(readme.substr(body, readme.find("```", body) - body));
    std::vector<std::vector<std::string>> commands;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        commands.emplace_back();
        for (std::string word; words >> word;) commands.back().push_back(word);
    }
    return commands;
}

// The README names the optimised build and the repository's scenarios; the
// test runs this build's command on a copy of the scenario, and mpirun with
// what this machine needs (see mpirun_words()).
std::vector<std::string> as_run_here(std::vector<std::string> words) {
    for (auto& word : words)
        if (word == "build/default/bin/cpchsim") word = CPCHSIM_EXE;
    if (words.front() != "mpirun") return words;
    std::vector<std::string> launch = mpirun_words(0, {}, {});
    launch.resize(launch.size() - 2);  // without its "-n 0"
    launch.insert(launch.end(), words.begin() + 1, words.end());
    return launch;
}

TEST(ReadmeCluster, CommandsRunAsWrittenAndGiveTheLocalRunnersResults) {
#ifdef CPCHSIM_SANITIZED
    GTEST_SKIP() << "a documentation check: the optimised build runs it";
#endif
    const auto commands = commands_after("## Running a study on a cluster (MPI)");
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_EQ(commands[0].front(), "mpirun");
    TempDir dir;
    fs::create_directory(dir / "scenarios");
    fs::copy_file(fs::path(CPCHSIM_SOURCE_DIR) / "scenarios/cluster_study.toml",
                  dir / "scenarios/cluster_study.toml");
    for (const auto& command : commands) {
        const auto outcome = run_program(as_run_here(command), dir.path());
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    const fs::path local = dir / "local.db";
    ASSERT_EQ(
        run_cpchsim({"study", "scenarios/cluster_study.toml", "--db", local.string(), "--quiet"}, dir.path())
            .status,
        0);
    const auto summary = [&](const fs::path& db) {
        return run_cpchsim({"results", db.string(), "--format", "csv"}, dir.path()).out;
    };
    const auto expected = summary(local);
    EXPECT_THAT(expected, ::testing::HasSubstr("Packets success"));
    EXPECT_EQ(summary(dir / "scenarios/cluster_study.db"), expected);
}

}  // namespace
}  // namespace cpchsim::mpi::testing
