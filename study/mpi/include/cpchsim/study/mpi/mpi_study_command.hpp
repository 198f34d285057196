// `cpchsim study` as it was launched: with --mpi across the ranks of an MPI
// job, otherwise the local runner. With --mpi, rank 0 runs study_command()
// with the other ranks as its executor, and every other rank runs jobs in
// worker processes on its host, --jobs at a time (default 1: one rank per
// core is the usual launch).
#pragma once

#include <cpchsim/study/study_commands.hpp>

namespace cpchsim::mpi {

// This process's exit status. Throws MpiUnavailable for --mpi when cpchsim
// was built without MPI, and scenario::ScenarioError when an MPI launcher started
// several copies without --mpi (each would run the whole study).
int launched_study_command(const study::StudyOptions& options);

}  // namespace cpchsim::mpi
