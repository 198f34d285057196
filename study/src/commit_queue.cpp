#include <cpchsim/study/commit_queue.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace cpchsim::study {

CommitQueue::CommitQueue(Store& store, Batching batching)
    : store_(store), batching_{std::max<std::size_t>(1, batching.records), batching.delay} {
    // SIGINT and SIGTERM are for the coordinator's thread, whose wait for the
    // workers they cut short: the commit thread starts with them blocked.
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    thread_ = std::thread([this] { commit_loop(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

CommitQueue::~CommitQueue() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CommitQueue::push(RunRecord record) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        rethrow_failure();
        queue_.push_back({std::move(record), Clock::now()});
        // The commit thread waits for a first record, then for a full batch
        // or its delay: only those two need it woken.
        wake = queue_.size() == 1 || queue_.size() == batching_.records;
    }
    if (wake) changed_.notify_all();
}

void CommitQueue::flush() {
    std::unique_lock lock(mutex_);
    ++flushing_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return failure_ || (queue_.empty() && !writing_); });
    --flushing_;
    rethrow_failure();
}

CommitQueue::Committed CommitQueue::committed() const {
    const std::lock_guard lock(mutex_);
    return committed_;
}

void CommitQueue::rethrow_failure() {
    if (!failure_) return;
    std::exception_ptr failure = failure_;
    failure_ = nullptr;  // thrown once; the queue stays stopped
    closing_ = true;
    std::rethrow_exception(failure);
}

// Waits (with the lock held) until a batch is due and takes it: empty when
// the queue closes with nothing queued.
std::vector<RunRecord> CommitQueue::next_batch(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return {};
    const auto due = queue_.front().since + batching_.delay;
    changed_.wait_until(lock, due,
                        [this] { return closing_ || flushing_ > 0 || queue_.size() >= batching_.records; });
    const std::size_t size = std::min(queue_.size(), batching_.records);
    std::vector<RunRecord> batch;
    batch.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        batch.push_back(std::move(queue_.front().record));
        queue_.pop_front();
    }
    return batch;
}

void CommitQueue::commit_loop() {
    std::unique_lock lock(mutex_);
    while (!failure_) {
        std::vector<RunRecord> batch = next_batch(lock);
        if (batch.empty()) return;
        writing_ = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            store_.commit(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        writing_ = false;
        if (failure) {
            failure_ = failure;
            queue_.clear();
        } else {
            committed_.runs += batch.size();
            for (const RunRecord& record : batch) {
                const RunStanding of_run = standing(record.status, record.audit_ok);
                if (of_run == RunStanding::Failed) ++committed_.failed;
                if (of_run == RunStanding::Flagged) ++committed_.flagged;
            }
        }
        changed_.notify_all();
    }
}

}  // namespace cpchsim::study
