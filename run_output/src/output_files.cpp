/*
 * Puts output files in place whole, so that a target holds either its earlier contents or the
 * complete new ones. A StagedFile collects output through its Buffer in a temporary beside the
 * target; finish() syncs and closes it, commit() renames it over the target, and without a commit
 * the destructor removes it. write_result_set() does this for a whole set: it finishes the new
 * files, removes the earlier set starting with its commit record, renames the new files and writes
 * the new record last. Failures to write, sync, remove or rename are thrown as OutputError.
 */
#include <cpchsim/run_output/output_files.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/conventions/input_file.hpp>

namespace cpchsim::run_output {

namespace fs = std::filesystem;

namespace {

std::string reason(int error) { return std::strerror(error); }

[[noreturn]] void fail(const fs::path& file, std::string_view what, int error) {
    throw OutputError(fmt::format("{}: {}: {}", file.string(), what, reason(error)));
}

// A bare file name has an empty parent, which cannot be opened as a directory: "out.csv" gives
// ".", "res/out.csv" gives "res".
fs::path directory_of(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A rename or removal reaches the disk only with its directory.
void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(dir, "cannot be synced", errno);
    const int synced = ::fsync(fd);
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (synced != 0) fail(dir, "cannot be synced", error);
}

// Removes a file; true when there was one. A file that is not there is no fault.
bool remove_file(const fs::path& file) {
    if (::unlink(file.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    fail(file, "cannot be removed", errno);
}

// Signal 0 delivers nothing and only tests whether the process exists. Another error, such as
// EPERM, means that it does exist, so only ESRCH counts as gone.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string this_host() {
    char name[256] = {};
    // One byte less than the array is offered, so a truncated name still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

// Nine digits at most keep the number within a 32-bit pid_t and std::stol from throwing.
bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The PID of the writer of a temporary named `file`, when it is one of ours
// and of this host; 0 otherwise.
pid_t temporary_writer(std::string_view file, const std::string& host) {
    if (file.size() < 2 || file.front() != '.') return 0;
    for (const std::string_view kind : {".partial", ".old", ".records"}) {
        if (!file.ends_with(kind)) continue;
        const std::string_view stem = file.substr(0, file.size() - kind.size());
        // ".NAME.PID@HOST"
        if (const auto at = stem.rfind('@'); at != std::string_view::npos) {
            const auto dot = stem.rfind('.', at);
            if (stem.substr(at + 1) != host || dot == std::string_view::npos || dot == 0) return 0;
            const std::string_view pid = stem.substr(dot + 1, at - dot - 1);
            return all_digits(pid) ? static_cast<pid_t>(std::stol(std::string(pid))) : 0;
        }
        // ".NAME.PID" of earlier versions
        const auto dot = stem.rfind('.');
        // The older form with ".records" had the PID behind it and is handled after the loop.
        if (kind == ".records" || dot == std::string_view::npos || dot == 0) return 0;
        const std::string_view pid = stem.substr(dot + 1);
        return all_digits(pid) ? static_cast<pid_t>(std::stol(std::string(pid))) : 0;
    }
    // ".NAME.records.PID" of earlier versions
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos || !file.substr(0, dot).ends_with(".records")) return 0;
    const std::string_view pid = file.substr(dot + 1);
    return all_digits(pid) ? static_cast<pid_t>(std::stol(std::string(pid))) : 0;
}

}  // namespace

// The temporary shares the target's directory, because rename() works only within one file system.
// PID and host in its name let a later run tell whether its writer is still alive.
fs::path temporary_beside(const fs::path& target, std::string_view kind) {
    return target.parent_path() /
           fmt::format(".{}.{}@{}.{}", target.filename().string(), ::getpid(), this_host(), kind);
}

// Leaves alone the temporaries of this process, of living processes and of other hosts, whose PIDs
// mean nothing here. The paths are collected first, so that the directory does not change while it
// is read. Errors are ignored: a leftover does not stop new output.
void remove_dead_temporaries(const fs::path& dir) {
    const std::string host = this_host();
    std::error_code ec;
    std::vector<fs::path> dead;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t writer = temporary_writer(it->path().filename().string(), host);
        if (writer > 0 && writer != ::getpid() && process_is_gone(writer)) dead.push_back(it->path());
    }
    for (const auto& path : dead) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

// ---- StagedFile -------------------------------------------------------------

// Buffered writes to a file descriptor, keeping the first error's code.
class StagedFile::Buffer : public std::streambuf {
public:
    Buffer(int fd, std::uint64_t limit) : fd_(fd), data_(std::size_t{1} << 16), limit_(limit) { reset(); }
    ~Buffer() override { close(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    int error() const { return error_; }
    bool over_limit() const { return over_limit_; }
    std::uint64_t limit() const { return limit_; }
    // Includes what still waits in the buffer, so the count is right before a flush too.
    std::uint64_t bytes() const { return written_ + static_cast<std::uint64_t>(pptr() - pbase()); }

    // Writes out the buffer and empties it. The first error stays, so after a failure later calls
    // write nothing and return false.
    bool drain() {
        const char* next = pbase();
        auto left = static_cast<std::size_t>(pptr() - pbase());
        // The inner min() keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
        // bytes written, 10 more pass; 11 set EFBIG, which keeps the loop below from writing any
        // of them.
        if (left > limit_ - std::min(limit_, written_)) {
            // The bytes past the limit are dropped, and so is all that comes after.
            over_limit_ = true;
            if (error_ == 0) error_ = EFBIG;
        }
        // write() may take only part of the data, so the loop goes on behind it. EINTR is tried
        // again; another error ends the loop.
        while (left > 0 && error_ == 0) {
            const ssize_t n = ::write(fd_, next, left);
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            next += n;
            left -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        reset();
        return error_ == 0;
    }

    bool sync_to_disk() {
        if (drain() && ::fsync(fd_) != 0) error_ = errno;
        return error_ == 0;
    }

    // Does not drain: what is still buffered is lost unless sync_to_disk() came first. A second
    // call only returns the earlier outcome.
    bool close() {
        if (fd_ < 0) return error_ == 0;
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }

protected:
    // The drain has emptied the buffer, so there is room for c.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    void reset() { setp(data_.data(), data_.data() + data_.size()); }

    int fd_;
    std::vector<char> data_;
    std::uint64_t limit_;
    // Bytes that write() has accepted, without those still in the buffer.
    std::uint64_t written_ = 0;
    int error_ = 0;
    bool over_limit_ = false;
};

StagedFile::StagedFile(fs::path target, std::uint64_t limit)
    : target_(std::move(target)), temporary_(temporary_beside(target_, "partial")) {
    remove_dead_temporaries(directory_of(target_));
    std::error_code ec;
    // Checked now because the rename onto a directory would fail only after all the output had
    // been produced.
    if (fs::is_directory(target_, ec)) fail(target_, "cannot be written", EISDIR);
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(target_, "cannot be written", errno);
    buffer_ = std::make_unique<Buffer>(fd, limit);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
}

StagedFile::~StagedFile() {
    if (committed_) return;
    buffer_->close();
    ::unlink(temporary_.c_str());
}

std::ostream& StagedFile::stream() { return *stream_; }

std::uint64_t StagedFile::bytes() const { return buffer_->bytes(); }

bool StagedFile::over_limit() const { return buffer_->over_limit(); }

// Streams may have failed silently until now; the error kept by the buffer is reported here.
// Nothing can be written to the stream afterwards, since the descriptor is closed.
void StagedFile::finish() {
    if (finished_) return;
    stream_->flush();
    if (!buffer_->sync_to_disk() || !buffer_->close()) {
        if (buffer_->over_limit())
            throw OutputError(
                fmt::format("{}: not written: the run wrote more than its limit of {} to it "
                            "(--record-limit SIZE raises it)",
                            target_.string(), conventions::size_text(buffer_->limit())));
        fail(target_, "cannot be written", buffer_->error());
    }
    finished_ = true;
}

void StagedFile::commit() {
    if (committed_) return;
    finish();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(target_, "cannot be put in place", errno);
    // Set before the directory is synced: the temporary's name is gone already, even if that sync
    // throws.
    committed_ = true;
    sync_directory(directory_of(target_));
}

void write_file_atomically(const fs::path& target, std::string_view contents) {
    StagedFile file(target);
    // The stream's state needs no check, as commit() throws for an error the buffer kept.
    file.stream().write(contents.data(), static_cast<std::streamsize>(contents.size()));
    file.commit();
}

// ---- The result set ---------------------------------------------------------

ResultSetReport write_result_set(
    const fs::path& dir, const std::vector<ResultFile>& files, const std::vector<StagedFile*>& streamed,
    const std::function<std::string(const std::vector<FileEntry>&)>& commit_record) {
    remove_dead_temporaries(dir);

    // Every file of the new set is complete on the disk before the earlier
    // set is touched, so that a failure here leaves that one whole.
    std::vector<std::unique_ptr<StagedFile>> staged;
    std::vector<FileEntry> entries;
    for (const auto& file : files) {
        auto& next = staged.emplace_back(std::make_unique<StagedFile>(dir / file.name));
        next->stream().write(file.contents.data(), static_cast<std::streamsize>(file.contents.size()));
        next->finish();
        entries.push_back({file.name, next->bytes()});
    }
    // These belong to the caller, who has already written their contents; they must stay alive
    // until this function returns.
    for (StagedFile* file : streamed) {
        file->finish();
        entries.push_back({file->target().filename().string(), file->bytes()});
    }

    // The earlier set stops being one when its commit record goes; its other
    // files go before any new one comes, so that the two never mix.
    ResultSetReport report;
    remove_file(dir / commit_record_name);
    // Synced before other files go, so that a crash cannot leave the old record beside an
    // incomplete set.
    sync_directory(dir);
    for (const auto name : result_file_names) {
        // Only files that existed and have no successor in the new set are reported as removed.
        if (name == commit_record_name || !remove_file(dir / name)) continue;
        const bool in_set =
            std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        if (!in_set) report.removed.emplace_back(name);
    }
    sync_directory(dir);
    for (auto& file : staged) file->commit();
    for (StagedFile* file : streamed) file->commit();
    // The record names the files with their sizes but not itself, and appears only when they are
    // all in place.
    write_file_atomically(dir / commit_record_name, commit_record(entries));
    return report;
}

}  // namespace cpchsim::run_output
