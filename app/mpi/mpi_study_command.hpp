// `cpchsim study FILE --mpi`: the study command across the ranks of an MPI
// job. Rank 0 runs study_command() with the other ranks as its executor; every
// other rank runs jobs in worker processes on its host, --jobs at a time
// (default 1: one rank per core is the usual launch).
#pragma once

#include "study_commands.hpp"

namespace cpchsim::mpi {

// This rank's exit status. Throws MpiUnavailable when cpchsim was built
// without MPI.
int mpi_study_command(const study::StudyOptions& options);

}  // namespace cpchsim::mpi
