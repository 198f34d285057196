// Running jobs in worker processes.
//
// A worker is the cpchsim executable started (posix_spawn, no fork: safe
// under MPI) as `cpchsim study-worker`. It reads framed jobs on fd 3 and
// writes framed records on fd 4, one job after another, until fd 3 closes;
// its standard error goes to the pool, which keeps the tail of it as the
// messages of a run that crashed. A frame is a 4-byte little-endian length
// followed by that many bytes (to_bytes() of a Job or a RunRecord).
//
// The pool keeps up to `size` workers, starting one when a job needs it and
// replacing one that dies (the run is recorded as crashed) or outlives the
// job's timeout (killed, recorded as timed_out). Workers ask the kernel to die
// with the pool's process (PR_SET_PDEATHSIG), so a killed coordinator leaves
// none behind. SIGINT and SIGTERM reaching a worker end its current run as
// Interrupted (Simulation::request_stop); workers run in their own process
// group, so a Ctrl-C at the terminal reaches the coordinator only, which
// decides with stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <cpchsim/study/job.hpp>

namespace cpchsim::study {

// The hidden subcommand that makes cpchsim a worker.
inline constexpr const char* worker_subcommand = "study-worker";

// The worker's main loop (fd 3 in, fd 4 out); returns the process's exit status.
int worker_main();

// Runs one job in this process and returns its record: the scenario text
// parsed, the point's values applied, the run built and run with the job's
// seed. Used by the worker loop and by tests; it never throws for a bad
// job (that is a SetupFailed record).
RunRecord run_job(const Job& job);

// The path of the running executable (/proc/self/exe).
std::filesystem::path current_executable();

class WorkerPool {
public:
    // executable: the cpchsim to start as workers (usually current_executable()).
    WorkerPool(std::filesystem::path executable, std::size_t size);
    ~WorkerPool();  // kills and reaps every worker
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const;
    std::size_t busy() const;  // jobs given and not yet returned by wait()
    bool full() const { return busy() == size(); }

    // Gives the job to an idle worker (starting one when needed). Requires
    // !full(). Throws std::runtime_error when no worker can be started.
    void submit(Job job);

    // Waits up to `timeout` for a job to finish and returns its record:
    // the worker's own record, or a Crashed / TimedOut record made here.
    // Empty when none finished in time (or when nothing is busy), and early
    // when a signal interrupts the wait, so that the caller can look at its
    // stop flag.
    std::optional<RunRecord> wait(std::chrono::milliseconds timeout);

    // Asks every busy worker to end its run (SIGTERM); their records come
    // back through wait() with status Interrupted (or whatever the run had
    // reached). Workers that do not answer within `grace` are killed and
    // their jobs come back as Interrupted.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cpchsim::study
