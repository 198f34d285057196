// Runs the built cpchsim command (or any other program) as a user would,
// capturing what it prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cpchsim::test_support {

struct CommandOutcome {
    int status = -1;  // exit status; -1 when it did not exit normally
    int signal = 0;   // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;
};

// Limits the command runs under: a largest file size (writes past it fail
// with EFBIG, as on a full disk), when given.
struct CommandLimits {
    std::optional<std::uint64_t> file_size;
};

// A program and its arguments: words[0] is the program's path.
struct Program {
    std::vector<std::string> words;
};

// A cpchsim (or another program) started and not yet waited for.
class RunningCommand {
public:
    RunningCommand(const std::vector<std::string>& args, const std::filesystem::path& dir,
                   const CommandLimits& limits = {});
    RunningCommand(const Program& program, const std::filesystem::path& dir,
                   const CommandLimits& limits = {});
    ~RunningCommand();  // kills and reaps a command never waited for
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

    int pid() const { return pid_; }
    void send(int signal) const;
    // False once the command has ended (it is reaped then; wait() still reports it).
    bool running();
    CommandOutcome wait();

private:
    std::filesystem::path capture_;
    int pid_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
};

// Runs cpchsim with the arguments in `dir` (the current directory when empty),
// standard input closed, standard error not a terminal.
CommandOutcome run_cpchsim(const std::vector<std::string>& args, const std::filesystem::path& dir = {},
                           const CommandLimits& limits = {});
// The same for any program: words[0] is its path.
CommandOutcome run_program(const std::vector<std::string>& words, const std::filesystem::path& dir = {},
                           const CommandLimits& limits = {});

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

// Rows of a CSV file as RFC 4180 reads them (quoted fields with doubled
// quotes, separators and line ends inside quotes), the header first.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& file);

}  // namespace cpchsim::test_support
