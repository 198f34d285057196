// The coordinator fed over MPI by simulated workers: rank 0 runs `cpchsim
// study` into one store with the other ranks as its executor, exactly as
// `study --mpi` does, and every other rank serves its jobs with
// AnsweringWorkers (each job answered at once with a recorded run's
// results). Jobs and records cross MPI as bytes, so what is timed is the
// coordinator and the transport, with no simulation beside them.
// bench/coordinator_mpi.py runs it; the modes are described there.
#include "coordinator_mpi.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <cpchsim/study/mpi/ranks.hpp>
#include <cpchsim/study/study_commands.hpp>
#include "simulated_workers.hpp"

namespace cpchsim::bench {

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rank 0: the study, timed, and one line of figures on standard output.
int coordinate(study::JobExecutor& ranks, int runs) {
    const CoordinatorStudy study(runs);
    const TimedStudy timed = timed_study(study.options, ranks);
    if (timed.status != 0) return timed.status;
    const double seconds = timed.seconds;
    const double cpu = timed.cpu_seconds;
    const double loop = timed.loop_cpu_seconds;
    std::cout << fmt::format(
        "{{\"slots\": {}, \"runs\": {}, \"seconds\": {:.4f}, \"runs_per_s\": {:.1f}, \"cpu_us_per_run\": "
        "{:.2f}, "
        "\"loop_us_per_run\": {:.2f}, \"commit_us_per_run\": {:.2f}, \"store_bytes_per_run\": {:.1f}}}\n",
        ranks.size(), runs, seconds, runs / seconds, cpu / runs * 1e6, loop / runs * 1e6,
        (cpu - loop) / runs * 1e6, static_cast<double>(fs::file_size(study.dir / "s.db")) / runs);
    return 0;
}

}  // namespace

int record_run_to(const fs::path& file) {
    const CoordinatorStudy study(10);
    const study::RunRecord recorded = recorded_run(study.description, CPCHSIM_EXE);
    std::ofstream(file, std::ios::binary) << study::to_bytes(recorded);
    return 0;
}

int coordinator_over_mpi(const fs::path& recorded, std::size_t workers_per_rank, int runs) {
    const study::RunRecord record = study::record_from_bytes(read_bytes(recorded));
    // Rank 0's executor has one slot per simulated worker plus one queued job
    // per rank, as for real workers.
    return mpi::run_ranks([&](study::JobExecutor& ranks) { return coordinate(ranks, runs); },
                          [&] { return std::make_unique<AnsweringWorkers>(workers_per_rank, record); });
}

}  // namespace cpchsim::bench
