// Commits run records to the store on a thread of their own, in the order
// given and in batches, so that the coordinator goes on reading records and
// handing out jobs while a batch is written. A batch is one transaction: the
// records queued since the last one, at most `Batching::records` of them, and
// it is started at the latest `Batching::delay` after its first record was
// queued (at once on flush() or at the end). A record counts as stored
// (committed()) only once its batch has committed: a process killed at any
// moment loses the records not yet committed, never a committed one and
// never part of one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

// How records are gathered into one transaction. Each transaction costs
// about as much as tens of runs' rows; a study that finishes a run every
// few milliseconds or faster gains most from larger batches.
struct Batching {
    std::size_t records = 1000;
    std::chrono::milliseconds delay{50};
};

class CommitQueue {
public:
    // The store is used by the queue's thread alone until flush() returns
    // or the queue is gone.
    explicit CommitQueue(Store& store, Batching batching = {});
    ~CommitQueue();  // commits what is queued (unless a commit failed), then ends the thread
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Queues a record; rethrows the failure of an earlier commit.
    void push(RunRecord record);
    // Commits every queued record now and waits until it is done; rethrows
    // a failure.
    void flush();
    // Records committed (or dropped by Store::commit) so far, and how many
    // of them failed or are flagged.
    struct Committed {
        std::size_t runs = 0;
        std::size_t failed = 0;
        std::size_t flagged = 0;
    };
    Committed committed() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        RunRecord record;
        Clock::time_point since;
    };

    void commit_loop();
    std::vector<RunRecord> next_batch(std::unique_lock<std::mutex>& lock);
    void rethrow_failure();  // with the lock held

    Store& store_;
    const Batching batching_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    bool writing_ = false;      // a batch taken from the queue is being committed
    std::size_t flushing_ = 0;  // flush() calls waiting
    bool closing_ = false;
    Committed committed_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started once the rest is set up
};

}  // namespace cpchsim::study
