/*
 * Runs commands for the MPI tests and collects what they leave behind. Launched spawns a word
 * list, such as one from mpirun_words(), with its streams redirected into files of the test's
 * directory; finish() waits for the exit and reads those files back through read_text(). While a
 * launcher runs, children() can find the processes directly under its pid in /proc.
 */
#include "mpirun_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cpchsim::mpi::testing {

namespace fs = std::filesystem;

std::vector<std::string> mpirun_words(int ranks, const std::vector<std::pair<std::string, std::string>>& mca,
                                      std::vector<std::string> program) {
    std::vector<std::string> words{CPCHSIM_MPIEXEC, "--oversubscribe"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    // Sanitizer builds: the MPI library's own allocations at exit are not ours.
    words.insert(words.end(), {"-x", "ASAN_OPTIONS=detect_leaks=0", "-n", std::to_string(ranks)});
    for (const auto& [name, value] : mca) words.insert(words.end(), {"--mca", name, value});
    // The program goes last, since mpirun hands the words after it to the program: 4 ranks with
    // {"btl", "tcp,self"} end in -n 4 --mca btl tcp,self PROGRAM.
    words.insert(words.end(), program.begin(), program.end());
    return words;
}

Launched::Launched(const std::vector<std::string>& words, const fs::path& dir)
    : out_file_(dir / "launched.out"), err_file_(dir / "launched.err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order added, so the output files are opened before the directory
    // changes and a relative dir is resolved from the caller's directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    // argv points into these strings, so copy must stay alive and unchanged until posix_spawn()
    // returns.
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, copy[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + copy[0]);
}

Launched::~Launched() {
    if (pid_ > 0) {
        // Reached when finish() has not reaped the child; the wait after the kill keeps it from
        // staying a zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Outcome Launched::finish() {
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    // Marks the child as reaped, so the destructor does not signal a pid the system may have
    // reused.
    pid_ = -1;
    return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, read_text(out_file_), read_text(err_file_)};
}

Outcome run(const std::vector<std::string>& words, const fs::path& dir) { return Launched(words, dir).finish(); }

std::vector<Child> children(pid_t parent) {
    std::vector<Child> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The command is in parentheses and may hold spaces; the fields after it are plain.
        const std::string text = read_text(entry.path() / "stat");
        std::string state;
        pid_t ppid = 0;
        // The last parenthesis closes the command even if the name holds others: "412 (a) b) S
        // 400" leaves " S 400", so ppid is 400.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        rest >> state >> ppid;
        if (ppid != parent) continue;
        Child child{static_cast<pid_t>(std::stol(name)), -1};
        const std::string env = read_text(entry.path() / "environ");
        const std::string key = "OMPI_COMM_WORLD_RANK=";
        for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, key.size(), key) == 0) child.rank = std::atoi(env.c_str() + at + key.size());
            if (env.find('\0', at) == std::string::npos) break;
        }
        found.push_back(child);
    }
    return found;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cpchsim-mpi-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs a writable buffer, and pattern then holds
    // the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace cpchsim::mpi::testing
