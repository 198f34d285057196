/*
 * Picks how a study is run: handed to run_ranks() for --mpi, otherwise in this process, after
 * refusing a launch whose several copies would each take the local path.
 */
#include <cpchsim/study/mpi/mpi_study_command.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/job_executor.hpp>
#include <cpchsim/study/mpi/ranks.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::mpi {

namespace {

// The number of copies an MPI launcher started (mpirun sets
// OMPI_COMM_WORLD_SIZE, MPICH's launchers PMI_SIZE); 1 outside one.
long launched_copies() {
    // The first variable that is set decides, even if its text is no number: strtol then gives 0,
    // which the caller treats like 1, as no launch of several copies.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"})
        if (const char* value = std::getenv(name)) return std::strtol(value, nullptr, 10);
    return 1;
}

int across_ranks(const study::StudyOptions& options) {
    // Both lambdas hold `options` by reference, so run_ranks() must be done with them when it
    // returns.
    return run_ranks([&](study::JobExecutor& ranks) { return study::study_command(options, ranks); },
                     [&] {
                         return std::make_unique<study::LocalExecutor>(study::current_executable(),
                                                                       options.jobs.value_or(1));
                     });
}

}  // namespace

int launched_study_command(const study::StudyOptions& options) {
    // Tested before the copy count, since several copies are just what --mpi expects.
    if (options.mpi) return across_ranks(options);
    if (const long copies = launched_copies(); copies > 1)
        throw scenario::ScenarioError(
            {options.file},
            fmt::format(
                "started as {} copies by an MPI launcher without --mpi: each would run the whole study; "
                "add --mpi (rank 0 then keeps the store and the other ranks run the jobs)",
                copies));
    return study::study_command(options);
}

}  // namespace cpchsim::mpi
