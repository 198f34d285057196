/*
 * Holds one lock file beside a store so that a second study on the same store is turned away. The
 * constructor opens the file, takes a non-blocking exclusive lock on it, then writes its own
 * process id and host name there. A second process that finds the lock held reads those words back
 * for its error message. The kernel's lock decides who may run, and it lasts as long as the
 * descriptor stays open.
 */
#include <cpchsim/study/coordinator_lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

namespace fs = std::filesystem;

namespace {

std::string this_host() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the last zero stays and a cut name is still
    // terminated.
    if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
    return name.data();
}

// "PID HOST" as the holder wrote it; empty when it has not yet.
std::string holder_of(int fd) {
    std::array<char, 512> text{};
    const ssize_t n = ::pread(fd, text.data(), text.size() - 1, 0);
    // Covers both an empty file and a failed read, as the holder's name is optional in the
    // message.
    if (n <= 0) return "";
    std::string holder(text.data(), static_cast<std::size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return holder;
}

std::string holder_text(const std::string& holder) {
    const auto space = holder.find(' ');
    if (holder.empty() || space == std::string::npos) return "";
    return fmt::format(" (pid {} on host {})", holder.substr(0, space), holder.substr(space + 1));
}

}  // namespace

fs::path coordinator_lock_path(const fs::path& store) {
    // Appends to the file name instead of adding a path component: "a.db" gives "a.db.lock".
    fs::path path = store;
    path += ".lock";
    return path;
}

CoordinatorLock::CoordinatorLock(const fs::path& store) {
    const fs::path path = coordinator_lock_path(store);
    // Close-on-exec: a worker must not hold the lock on after the coordinator.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw StoreError(fmt::format("{}: cannot open the store's lock file {}: {}", store.string(),
                                     path.string(), std::strerror(errno)));
    int locked = 0;
    while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked != 0) {
        // Saved first, because reading the holder and closing the file can both change errno.
        const int error = errno;
        const std::string holder = error == EWOULDBLOCK ? holder_of(fd_) : "";
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw StoreError(
                fmt::format("{}: another cpchsim study is running on this store{}; one study runs on "
                            "a store at a time. Wait for it to end (\"--status\" shows its progress), "
                            "or give another --db.",
                            store.string(), holder_text(holder)));
        throw StoreError(fmt::format("{}: cannot lock the store's lock file {}: {}", store.string(),
                                     path.string(), std::strerror(error)));
    }
    const std::string holder = fmt::format("{} {}\n", ::getpid(), this_host());
    // Only words for a message: the lock itself is what counts.
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd_, holder.data(), holder.size(), 0);
    }
}

CoordinatorLock::~CoordinatorLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace cpchsim::study
