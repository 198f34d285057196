// Where the runs of a study are done. The runner hands jobs to an executor
// and takes records back; it does not know whether they ran in worker
// processes on this host (LocalExecutor over a WorkerPool) or on the ranks of
// an MPI job (cpchsim_mpi). Every record that comes back is committed the same
// way, by the one process that writes the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::study {

class JobExecutor {
public:
    virtual ~JobExecutor() = default;

    virtual std::size_t size() const = 0;  // jobs it can hold at once
    virtual std::size_t busy() const = 0;  // jobs given and not yet returned by wait()
    bool full() const { return busy() >= size(); }

    // Requires !full().
    virtual void submit(Job job) = 0;
    // A finished job's record, or empty after `timeout` (or early, so that
    // the caller can look at its stop flag). Every submitted job comes back
    // exactly once unless the executor fails (throws).
    virtual std::optional<RunRecord> wait(std::chrono::milliseconds timeout) = 0;
    // Ends the runs in progress; their records still come back through wait().
    virtual void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) = 0;
};

// Jobs run in worker processes on this host.
class LocalExecutor final : public JobExecutor {
public:
    LocalExecutor(std::filesystem::path executable, std::size_t size) : pool_(std::move(executable), size) {}

    std::size_t size() const override { return pool_.size(); }
    std::size_t busy() const override { return pool_.busy(); }
    void submit(Job job) override { pool_.submit(std::move(job)); }
    std::optional<RunRecord> wait(std::chrono::milliseconds timeout) override { return pool_.wait(timeout); }
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) override {
        pool_.stop(grace);
    }

private:
    WorkerPool pool_;
};

}  // namespace cpchsim::study
