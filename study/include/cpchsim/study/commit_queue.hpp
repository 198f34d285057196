// Commits run records to the store on a thread of their own, in the order
// given, so that the coordinator goes on reading records and handing out
// jobs while a commit writes. Each record is still one transaction, and only
// committed() counts as stored.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

class CommitQueue {
public:
    // The store is used by the queue's thread alone until flush() returns
    // or the queue is gone.
    explicit CommitQueue(Store& store);
    ~CommitQueue();  // commits what is queued (unless a commit failed), then ends the thread
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Queues a record; rethrows the failure of an earlier commit.
    void push(RunRecord record);
    // Waits until every queued record is committed; rethrows a failure.
    void flush();
    // Records committed (or dropped by Store::commit) so far.
    std::size_t committed() const;

private:
    void commit_loop();
    void rethrow_failure();  // with the lock held

    Store& store_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RunRecord> queue_;
    bool writing_ = false;  // a record taken from the queue is being committed
    bool closing_ = false;
    std::size_t committed_ = 0;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started once the rest is set up
};

}  // namespace cpchsim::study
