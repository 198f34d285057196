// cpchsim without MPI linked in: --mpi hands the process over to
// cpchsim-mpi, the same command built with MPI, which sits beside it. The
// process keeps its id and environment across the exec, so the MPI launcher
// that started it still sees the rank it started. Commands other than
// `study --mpi` thus start without loading the MPI libraries.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cpchsim/study/mpi/ranks.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::mpi {

namespace {

namespace fs = std::filesystem;

fs::path mpi_program() { return study::current_executable().parent_path() / "cpchsim-mpi"; }

// This process's own arguments, as it was started.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        const auto end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace

bool built_with_mpi() { return true; }

int run_ranks(const Coordinate&, const MakeLocalExecutor&) {
    const fs::path program = mpi_program();
    std::vector<std::string> arguments = own_arguments();
    if (arguments.empty())
        throw MpiUnavailable("cannot read this process's arguments to start " + program.string());
    arguments.front() = program.string();
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    throw MpiUnavailable("cannot start " + program.string() +
                         " (cpchsim built with MPI runs studies with --mpi "
                         "through it, from the folder of cpchsim): " +
                         std::strerror(errno));
}

}  // namespace cpchsim::mpi
