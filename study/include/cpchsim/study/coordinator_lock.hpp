// The one coordinator of a store: an advisory lock (flock) on the store file
// itself, held for as long as the coordinator has the store open for
// writing. The lock belongs to the file, not to a name: a hard link, a
// symbolic link or a relative path to the same store meets the same lock.
// The kernel drops it when the process ends however it ends (SIGKILL too),
// so there is never a stale lock to clean up and no file beside the store.
// SQLite's own locks are POSIX record locks, which flock does not touch.
//
// The holder's "PID HOST" is kept in the store's coordinator table while it
// holds the lock, for the message that refuses a second coordinator.
#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace cpchsim::study {

class CoordinatorLock {
public:
    // Takes the lock of the store at `store` (made empty when there is no
    // file yet), without waiting. Throws StoreError naming the store, and
    // the PID and host of the running coordinator where the store says
    // them, when another holds it.
    explicit CoordinatorLock(const std::filesystem::path& store);
    ~CoordinatorLock();
    CoordinatorLock(const CoordinatorLock&) = delete;
    CoordinatorLock& operator=(const CoordinatorLock&) = delete;

private:
    int fd_ = -1;
};

// Writes this process's PID and host as the store's coordinator (in its own
// transaction), and takes them out again when it is done. Words only: the
// lock is what counts, and a row left by a killed holder is replaced.
void record_coordinator(sqlite3* db);
void forget_coordinator(sqlite3* db);

}  // namespace cpchsim::study
