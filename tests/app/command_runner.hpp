// Runs the built cpchsim command as a user would, capturing what it prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cpchsim::app::testing {

struct CommandOutcome {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs cpchsim with the arguments in `dir` (the current directory when empty),
// standard input closed, standard error not a terminal.
CommandOutcome run_cpchsim(const std::vector<std::string>& args, const std::filesystem::path& dir = {});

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

// Rows of a simple CSV file (fields without quotes), the header first.
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& file);

}  // namespace cpchsim::app::testing
