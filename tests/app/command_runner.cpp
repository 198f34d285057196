/*
 * Starts the cpchsim executable as a child process and hands back its exit status with everything
 * it wrote. run_cpchsim sends the child's output streams to two files in a TempDir of its own,
 * waits for the child to end, and then loads both files through read_text, so there is no pipe
 * that could fill up and stall the child. read_csv builds on read_text too.
 */
#include "command_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cpchsim::app::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern must be writable and holds the real
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "cpchsim-app-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is ignored instead of throwing out of a
    // destructor.
    fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::vector<std::string>> read_csv(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

CommandOutcome run_cpchsim(const std::vector<std::string>& args, const fs::path& dir) {
    TempDir capture;
    const std::string out_file = (capture / "stdout").string();
    const std::string err_file = (capture / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    std::vector<std::string> words{CPCHSIM_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    // argv points into `words`, which must stay unchanged until the spawn; a null pointer ends the
    // list.
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, CPCHSIM_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " CPCHSIM_EXE);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);

    CommandOutcome outcome;
    // WEXITSTATUS has a meaning only after a normal exit. A child killed by a signal gives -1,
    // outside the range 0 to 255.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = read_text(out_file);
    outcome.err = read_text(err_file);
    return outcome;
}

}  // namespace cpchsim::app::testing
