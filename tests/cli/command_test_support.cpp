/*
 * Starts a program with posix_spawn, its output going to two files in a capture directory of its
 * own, and reads them back once it has ended. Constructing a RunningCommand makes that directory
 * and then spawns; wait() reaps the child and builds the outcome, and the destructor removes the
 * directory. Because output goes to files, not pipes, a child can print at length before anyone
 * reads it. Scratch directories, whole-file text access and a CSV reader complete the support.
 */
#include "command_test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cpchsim::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cpchsim-app-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the string holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives empty text, not an error.
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// One pass, a character at a time: a,"b ""c""", and a line end give one row of three fields: a, b
// "c" and an empty one. A blank line gives a row with one empty field.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // Tells a last field still pending from a text that just ended its line: "a," gives two
    // fields, "a\n" no extra row.
    bool field_started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"')
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else
                quoted = false;
        } else if (c == '"' && field.empty()) {
            // A quote opens quoting only at the start of a field; later in an unquoted one it is
            // an ordinary character.
            quoted = field_started = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string has no specified value, so it is cleared before reuse.
            field.clear();
            field_started = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            field_started = false;
        } else {
            field += c;
            field_started = true;
        }
    }
    if (field_started || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<std::string>> read_csv(const fs::path& file) { return parse_csv(read_text(file)); }

namespace {

// The child inherits the limit and an ignored SIGXFSZ from the moment of the
// spawn; both are put back at once.
class LimitsForTheChild {
public:
    explicit LimitsForTheChild(const CommandLimits& limits) : active_(limits.file_size.has_value()) {
        if (!active_) return;
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit drops; the hard one stays, so an unprivileged process may raise it
        // again.
        lowered.rlim_cur = static_cast<rlim_t>(*limits.file_size);
        setrlimit(RLIMIT_FSIZE, &lowered);
        // By default SIGXFSZ would end the child; ignored, it lets the write fail instead, and
        // exec keeps an ignored signal ignored.
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~LimitsForTheChild() {
        if (!active_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_signal_);
    }
    LimitsForTheChild(const LimitsForTheChild&) = delete;
    LimitsForTheChild& operator=(const LimitsForTheChild&) = delete;

private:
    bool active_;
    rlimit saved_{};
    void (*saved_signal_)(int) = SIG_DFL;
};

pid_t spawn(const Program& program, const fs::path& dir, const fs::path& capture,
            const CommandLimits& limits) {
    const std::string out_file = (capture / "stdout").string();
    const std::string err_file = (capture / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order added: the capture files are opened before the directory
    // changes, so a relative capture path still resolves from the parent's directory.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    std::vector<std::string> words = program.words;
    std::vector<char*> argv;
    // These pointers reach into the copied words, which must stay unchanged until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const LimitsForTheChild limited(limits);
    const int spawned = posix_spawn(&pid, words.at(0).c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number; after a failure there is no child to reap.
    if (spawned != 0) throw std::runtime_error("cannot start " + words[0]);
    return pid;
}

Program cpchsim_with(const std::vector<std::string>& args) {
    Program program{{CPCHSIM_EXE}};
    program.words.insert(program.words.end(), args.begin(), args.end());
    return program;
}

fs::path fresh_capture_dir() {
    std::string pattern = (fs::temp_directory_path() / "cpchsim-app-capture-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

RunningCommand::RunningCommand(const std::vector<std::string>& args, const fs::path& dir,
                               const CommandLimits& limits)
    : RunningCommand(cpchsim_with(args), dir, limits) {}

// capture_ is declared before pid_ and so initialised first; spawn needs the directory to exist.
RunningCommand::RunningCommand(const Program& program, const fs::path& dir, const CommandLimits& limits)
    : capture_(fresh_capture_dir()), pid_(spawn(program, dir, capture_, limits)) {}

RunningCommand::~RunningCommand() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        // The child is gone before its capture directory is removed.
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(capture_, ec);
}

void RunningCommand::send(int signal) const {
    // Once reaped, the PID may belong to another process.
    if (!reaped_) kill(pid_, signal);
}

bool RunningCommand::running() {
    // WNOHANG gives 0 while the child runs. A child can be reaped only once, so its status is kept
    // for wait().
    if (!reaped_ && waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

CommandOutcome RunningCommand::wait() {
    if (!reaped_) waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
    const int wait_status = wait_status_;
    CommandOutcome outcome;
    // Exit code 5 gives status 5 and signal 0; a SIGKILL gives -1 and 9.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    outcome.out = read_text(capture_ / "stdout");
    outcome.err = read_text(capture_ / "stderr");
    return outcome;
}

CommandOutcome run_cpchsim(const std::vector<std::string>& args, const fs::path& dir,
                           const CommandLimits& limits) {
    return RunningCommand(args, dir, limits).wait();
}

CommandOutcome run_program(const std::vector<std::string>& words, const fs::path& dir,
                           const CommandLimits& limits) {
    // Passing a Program picks the constructor that does not put cpchsim in front. The temporary
    // lives until the outcome is built, so its files are still there to read.
    return RunningCommand(Program{words}, dir, limits).wait();
}

}  // namespace cpchsim::test_support
