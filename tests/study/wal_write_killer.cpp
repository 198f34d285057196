// A test double for the moment a store is written: preloaded into a program
// (LD_PRELOAD), it kills the process with SIGKILL as it is about to make its
// Nth write to a SQLite write-ahead log (a file whose name ends in "-wal"),
// N taken from CPCHSIM_KILL_AT_WAL_WRITE. Every write to the log belongs to
// a transaction being committed, so the process dies part way through one.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> writes{0};

bool is_log(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 4 && std::memcmp(target + n - 4, "-wal", 4) == 0;
}

void count_write(int fd) {
    static const long kill_at = [] {
        const char* text = std::getenv("CPCHSIM_KILL_AT_WAL_WRITE");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    if (kill_at > 0 && is_log(fd) && ++writes == kill_at) raise(SIGKILL);
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* data, size_t size,
                                                                   off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    count_write(fd);
    return real(fd, data, size, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    count_write(fd);
    return real(fd, data, size);
}
