// cpchsim built without MPI: --mpi says how to get it.
#include <cpchsim/study/mpi/ranks.hpp>

namespace cpchsim::mpi {

bool built_with_mpi() { return false; }

int run_ranks(const Coordinate&, const MakeLocalExecutor&) {
    throw MpiUnavailable(
        "this cpchsim was built without MPI, so --mpi is not available: install the Debian packages "
        "libopenmpi-dev and openmpi-bin (tools/install-deps.sh does), rebuild, and start the study under "
        "mpirun or srun");
}

}  // namespace cpchsim::mpi
