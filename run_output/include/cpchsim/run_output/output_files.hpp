// Files that appear whole or not at all. Each is written under a temporary
// name beside its target (".NAME.PID@HOST.partial"), synced to the disk and
// renamed into place; a temporary left by a killed run is removed by the next
// command that writes in the same folder.
//
// The result files of --out DIR are one set, with run.json as its commit
// record: every other file of the set is written aside and synced first; then
// the earlier run.json is removed, then the earlier set's other files, the
// new files are renamed into place, and run.json, which names every file of
// the set, is written last. A directory without run.json holds no result set
// (and what it holds is of one run); one with it holds exactly the files it
// names, from the run it describes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cpchsim::run_output {

// A file that could not be written or put in place; what() names the file
// and the system's reason.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A temporary of this process beside `target` (a file or a folder):
// ".NAME.PID@HOST.KIND", KIND saying what it is ("partial": being written,
// "old": the one it replaces, "records": a run's records for a page).
std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view kind);

// Removes, with whatever is in them, the temporaries in `dir` that a process
// of this host left there and that no longer runs (names as above, and
// ".NAME.PID.partial", ".NAME.PID.old" and ".NAME.records.PID" of earlier
// versions, taken as this host's). A live writer's, another host's and every
// other file are left alone. Done by every command that writes in a folder.
void remove_dead_temporaries(const std::filesystem::path& dir);

// The largest trace, animation record or packet record a run writes unless
// told otherwise (`cpchsim run --record-limit`), and the largest record file
// the run viewer reads: a run that would write more (one whose simulated
// time no longer advances, say) fills no disk.
inline constexpr std::uint64_t default_record_limit = std::uint64_t{1} << 30;

// A file being written aside; commit() gives it its name, and a file never
// committed is removed with its temporary.
class StagedFile {
public:
    // Throws OutputError when the temporary cannot be made. A file given a
    // `limit` takes no more than that many bytes: what comes after is
    // dropped, and finish() fails saying so.
    explicit StagedFile(std::filesystem::path target,
                        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    std::ostream& stream();
    const std::filesystem::path& target() const { return target_; }
    std::uint64_t bytes() const;
    // Whether more was written than its limit (and dropped).
    bool over_limit() const;
    // Writes out what is buffered and syncs the temporary to the disk; throws
    // OutputError when any of it could not be written. Idempotent.
    void finish();
    // finish(), then renames the temporary onto the target and syncs the
    // directory; throws OutputError.
    void commit();

private:
    class Buffer;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    bool finished_ = false;
    bool committed_ = false;
};

void write_file_atomically(const std::filesystem::path& target, std::string_view contents);

// The names a result set may hold, run.json last.
inline constexpr std::string_view result_file_names[] = {
    "scalars.csv", "statistics.csv", "vectors.csv", "trace.txt", "animation.tsv", "packets.tsv", "run.json"};
inline constexpr std::string_view commit_record_name = "run.json";

struct ResultFile {
    std::string name;  // one of result_file_names
    std::string contents;
};

// What putting a set in place did besides writing it.
struct ResultSetReport {
    std::vector<std::string> removed;  // earlier result files no longer part of the set
};

struct FileEntry {
    std::string name;
    std::uint64_t bytes = 0;
};

// Puts the files (run.json not among them) and the already written
// `streamed` files (the trace and records written during the run) in place in dir as one set, then the commit
// record made by `commit_record` from the names and sizes of the files in place. Throws OutputError; a
// failure before the earlier run.json is removed leaves the earlier set as it was.
ResultSetReport write_result_set(
    const std::filesystem::path& dir, const std::vector<ResultFile>& files,
    const std::vector<StagedFile*>& streamed,
    const std::function<std::string(const std::vector<FileEntry>&)>& commit_record);

}  // namespace cpchsim::run_output
