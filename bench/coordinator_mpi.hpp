// cpchsim-bench's modes for the coordinator fed over MPI (run by
// bench/coordinator_mpi.py, not by Google Benchmark).
#pragma once

#include <cstddef>
#include <filesystem>

namespace cpchsim::bench {

// `cpchsim-bench --record-run FILE`: one real run of the coordinator study's
// first point, its record's bytes written to FILE.
int record_run_to(const std::filesystem::path& file);

// `mpirun -n R cpchsim-bench --coordinator-over-mpi FILE K RUNS`: a study of
// RUNS runs coordinated on rank 0, each other rank answering jobs with the
// record in FILE, K at a time. Rank 0 prints one JSON line of figures.
int coordinator_over_mpi(const std::filesystem::path& recorded, std::size_t workers_per_rank, int runs);

}  // namespace cpchsim::bench
