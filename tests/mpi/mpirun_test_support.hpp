// Starts programs under the real mpirun, as a user on this machine would.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "command_test_support.hpp"

namespace cpchsim::mpi::testing {

using test_support::CommandOutcome;
using test_support::Program;
using test_support::read_text;
using test_support::run_program;
using test_support::RunningCommand;
using test_support::TempDir;
using test_support::write_text;

// `mpirun` with the options every test needs (--oversubscribe, and
// --allow-run-as-root when running as root), -n `ranks`, `mca` pairs as
// --mca NAME VALUE, then `program` and its arguments.
std::vector<std::string> mpirun_words(int ranks, const std::vector<std::pair<std::string, std::string>>& mca,
                                      std::vector<std::string> program);

// The processes whose parent is `parent`, with the value of
// OMPI_COMM_WORLD_RANK in their environment (-1 when absent).
struct Child {
    pid_t pid = 0;
    int rank = -1;
};
std::vector<Child> children(pid_t parent);

}  // namespace cpchsim::mpi::testing
