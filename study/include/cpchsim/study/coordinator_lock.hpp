// The one coordinator of a store: an advisory lock (flock) on the file
// STORE.lock beside it, held for as long as the coordinator has the store
// open for writing. The kernel drops the lock when the process ends however
// it ends (SIGKILL too), so there is never a stale lock to clean up; the file
// itself stays. While locked it holds "PID HOST" of its holder, for the
// message that refuses a second coordinator.
#pragma once

#include <filesystem>

namespace cpchsim::study {

class CoordinatorLock {
public:
    // Takes the lock of the store at `store`, without waiting. Throws
    // StoreError naming the store, and the PID and host of the running
    // coordinator where the lock file says them, when another holds it.
    explicit CoordinatorLock(const std::filesystem::path& store);
    ~CoordinatorLock();
    CoordinatorLock(const CoordinatorLock&) = delete;
    CoordinatorLock& operator=(const CoordinatorLock&) = delete;

private:
    int fd_ = -1;
};

// The lock file of a store: its path with ".lock" appended.
std::filesystem::path coordinator_lock_path(const std::filesystem::path& store);

}  // namespace cpchsim::study
