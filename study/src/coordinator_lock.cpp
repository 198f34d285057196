#include <cpchsim/study/coordinator_lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include <cpchsim/study/sqlite_statement.hpp>
#include <cpchsim/study/store_error.hpp>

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

// The PID of the process of this host holding a flock on the file open as
// `fd`, from the kernel's table of locks; 0 when none is listed (a holder on
// another host of a network file system).
long local_holder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return 0;
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(status.st_dev), minor(status.st_dev),
                                         static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 30575 08:01:1234 0 EOF"; "1: -> FLOCK ..." waits for one.
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid, id;
        if (words >> number >> kind >> advisory >> access >> pid >> id && kind == "FLOCK" && id == file)
            return std::strtol(pid.c_str(), nullptr, 10);
    }
    return 0;
}

// " (pid PID on host HOST)" as the holder wrote it in the store; empty when
// it has not yet, or the store cannot say. Read only where the journal of
// the running coordinator is beside the name SQLite opens (the store's own
// name, symbolic links followed): through another name (a hard link) SQLite
// would make a journal of its own there, and leave it.
std::string recorded_holder(const fs::path& store) {
    std::error_code ec;
    fs::path journal = fs::canonical(store, ec);
    journal += "-wal";
    if (ec || !fs::exists(journal, ec)) return "";
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* row = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT pid, host FROM coordinator WHERE id = 1", -1, &row, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(row) == SQLITE_ROW) {
            const auto* host = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
            text = fmt::format(" (pid {} on host {})", sqlite3_column_int64(row, 0), host ? host : "?");
        }
        sqlite3_finalize(row);
    }
    sqlite3_close_v2(db);
    return text;
}

std::string holder_text(int fd, const fs::path& store) {
    if (const long pid = local_holder(fd); pid > 0)
        return fmt::format(" (pid {} on host {})", pid, this_host());
    return recorded_holder(store);
}

// STORE.lock, the lock file of earlier versions: one of them still running
// on the store holds it (the store is refused, as two coordinators must
// never share it); otherwise the file is a leftover, and removed.
void take_over_earlier_lock_file(const fs::path& store) {
    fs::path path = store;
    path += ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat status {};
    int locked = -1;
    int error = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < 1024)
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && (error = errno) == EINTR) {}
    const bool held = locked != 0 && error == EWOULDBLOCK;
    if (locked == 0) ::unlink(path.c_str());  // while locked: no earlier one takes it meanwhile
    ::close(fd);
    if (held)
        throw StoreError(
            fmt::format("{}: an earlier cpchsim's study is running on this store (it holds {}); "
                        "one study runs on a store at a time. Wait for it to end, or give "
                        "another --db.",
                        store.string(), path.string()));
}

}  // namespace

CoordinatorLock::CoordinatorLock(const fs::path& store) {
    // Close-on-exec: a worker must not hold the lock on after the coordinator.
    fd_ = ::open(store.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw StoreError(
            fmt::format("{}: cannot open the store for writing: {}", store.string(), std::strerror(errno)));
    int locked = 0;
    while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked == 0) {
        try {
            take_over_earlier_lock_file(store);
        } catch (...) {
            ::close(fd_);
            fd_ = -1;
            throw;
        }
        return;
    }
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? holder_text(fd_, store) : "";
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
        throw StoreError(
            fmt::format("{}: another cpchsim study is running on this store{}; one study runs on "
                        "a store at a time, whatever name it is given. Wait for it to end (\"--status\" "
                        "shows its progress), or give another --db.",
                        store.string(), holder));
    throw StoreError(fmt::format("{}: cannot lock the store: {}", store.string(), std::strerror(error)));
}

CoordinatorLock::~CoordinatorLock() {
    if (fd_ >= 0) ::close(fd_);
}

void record_coordinator(sqlite3* db) {
    sql::exec(db,
              "CREATE TABLE IF NOT EXISTS coordinator (id INTEGER PRIMARY KEY CHECK (id = 1), "
              "pid INTEGER NOT NULL, host TEXT NOT NULL)");
    sql::Statement row(db, "INSERT OR REPLACE INTO coordinator (id, pid, host) VALUES (1, ?, ?)");
    row.bind(1, static_cast<std::int64_t>(::getpid())).bind(2, std::string_view(this_host()));
    row.run();
}

void forget_coordinator(sqlite3* db) {
    sqlite3_exec(db, "DELETE FROM coordinator", nullptr, nullptr, nullptr);
}

}  // namespace cpchsim::study
