// Studies across the ranks of an MPI job: `mpirun -n K cpchsim study FILE
// --mpi`, or the same under srun.
//
// Rank 0 coordinates: it runs the study exactly as on one host, with the
// other ranks in place of the local worker pool, and is the only process that
// writes the store. Every other rank runs the jobs it is given in worker
// processes on its own host (a crashing run costs one run, not the rank) and
// sends each run's record back. A rank holds at most its worker count plus one
// job, so the next job is there when a worker is free and no host is left
// with a backlog at the end.
//
// Messages (MPI_COMM_WORLD, bytes):
//   Job     0 -> r   to_bytes(Job)
//   Record  r -> 0   every record the rank has ready: for each, a 4-byte
//                    little-endian length and to_bytes(RunRecord)
//   Stop    0 -> r   end the runs in progress (their records still come back);
//                    payload: the grace period in milliseconds, decimal text
//   End     0 -> r   no more work: finish and leave
// At start every rank's worker count is gathered on rank 0.
//
// A rank that dies ends the MPI job (MPI's own behaviour); the runs it held
// were never committed and run again when the study is resumed.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <cpchsim/study/job_executor.hpp>

namespace cpchsim::mpi {

// This cpchsim was built without MPI; what() says how to get it.
struct MpiUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether this cpchsim was built with MPI.
bool built_with_mpi();

// The coordinator's part, given the other ranks as one executor; returns the
// program's exit status.
using Coordinate = std::function<int(study::JobExecutor& ranks)>;
// Makes a serving rank's local executor (a worker pool on its host).
using MakeLocalExecutor = std::function<std::unique_ptr<study::JobExecutor>()>;

// Starts MPI, runs `coordinate` on rank 0 and serves jobs on every other
// rank, ends MPI, and returns this rank's exit status. An exception from
// `coordinate` still tells every rank to leave, then reaches the caller. A
// serving rank that fails aborts the MPI job. Throws MpiUnavailable without
// MPI, and std::runtime_error when there is only one rank.
int run_ranks(const Coordinate& coordinate, const MakeLocalExecutor& make_local);

}  // namespace cpchsim::mpi
