// Starts programs under the real mpirun, as a user on this machine would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cpchsim::mpi::testing {

struct Outcome {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `mpirun` with the options every test needs (--oversubscribe, and
// --allow-run-as-root when running as root), -n `ranks`, `mca` pairs as
// --mca NAME VALUE, then `program` and its arguments.
std::vector<std::string> mpirun_words(int ranks, const std::vector<std::pair<std::string, std::string>>& mca,
                                      std::vector<std::string> program);

// A started program with its standard output and error in files of `dir`.
class Launched {
public:
    Launched(const std::vector<std::string>& words, const std::filesystem::path& dir);
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    ~Launched();
    pid_t pid() const { return pid_; }
    Outcome finish();

private:
    pid_t pid_ = -1;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

Outcome run(const std::vector<std::string>& words, const std::filesystem::path& dir);

// The processes whose parent is `parent`, with the value of
// OMPI_COMM_WORLD_RANK in their environment (-1 when absent).
struct Child {
    pid_t pid = 0;
    int rank = -1;
};
std::vector<Child> children(pid_t parent);

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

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

}  // namespace cpchsim::mpi::testing
