#include <cpchsim/study/commit_queue.hpp>

#include <pthread.h>
#include <signal.h>

namespace cpchsim::study {

CommitQueue::CommitQueue(Store& store) : store_(store) {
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
    {
        const std::lock_guard lock(mutex_);
        rethrow_failure();
        queue_.push_back(std::move(record));
    }
    changed_.notify_all();
}

void CommitQueue::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || (queue_.empty() && !writing_); });
    rethrow_failure();
}

std::size_t CommitQueue::committed() const {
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

void CommitQueue::commit_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty() || failure_) return;
        RunRecord record = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            store_.commit(record);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        writing_ = false;
        if (failure) {
            failure_ = failure;
            queue_.clear();
        } else {
            ++committed_;
        }
        changed_.notify_all();
        if (failure_) return;
    }
}

}  // namespace cpchsim::study
