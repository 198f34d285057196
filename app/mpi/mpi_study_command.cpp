/*
 * Passes run_ranks() two callables: one runs the study on the executor it is given, the other
 * builds a local executor that starts this same executable.
 */
#include "mpi_study_command.hpp"

#include <memory>

#include "job_executor.hpp"
#include "ranks.hpp"
#include "worker.hpp"

namespace cpchsim::mpi {

int mpi_study_command(const study::StudyOptions& options) {
    return run_ranks([&](study::JobExecutor& ranks) { return study::study_command(options, ranks); },
                     [&] {
                         return std::make_unique<study::LocalExecutor>(study::current_executable(),
                                                                       options.jobs.value_or(1));
                     });
}

}  // namespace cpchsim::mpi
