// cpchsim-bench's main: Google Benchmark's own, with the run's context
// printed without the library's "built as DEBUG" warning; and the modes of
// the coordinator fed over MPI (coordinator_mpi.hpp), which
// bench/coordinator_mpi.py starts. Debian builds
// the benchmark library without NDEBUG, so the warning is about the
// library's bookkeeping, not the code timed here: cpchsim itself is built
// by the preset's build type, which is said instead.
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#if CPCHSIM_BENCH_MPI
#include "coordinator_mpi.hpp"
#endif

namespace {

class ContextReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    bool ReportContext(const Context& context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        std::ostringstream basic;
        PrintBasicContext(&basic, context);
        std::istringstream lines(basic.str());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Library was built as DEBUG") == std::string::npos)
                GetErrorStream() << line << '\n';
        GetErrorStream() << "cpchsim built as " << CPCHSIM_BUILD_TYPE
                         << " (the benchmark library's own build mode does not change the code timed)\n";
        return true;
    }
};

bool format_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--benchmark_format")) return true;
    return false;
}

// --record-run FILE, or --coordinator-over-mpi FILE K RUNS; -1 for neither.
int coordinator_mode(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode != "--record-run" && mode != "--coordinator-over-mpi") return -1;
#if CPCHSIM_BENCH_MPI
    try {
        if (mode == "--record-run" && argc == 3) return cpchsim::bench::record_run_to(argv[2]);
        if (mode == "--coordinator-over-mpi" && argc == 5)
            return cpchsim::bench::coordinator_over_mpi(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
        std::cerr << "usage: cpchsim-bench --record-run FILE | --coordinator-over-mpi FILE K RUNS\n";
    } catch (const std::exception& error) {
        std::cerr << "cpchsim-bench: " << error.what() << '\n';
    }
#else
    std::cerr << "cpchsim-bench: " << mode << ": built without MPI\n";
#endif
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = coordinator_mode(argc, argv); status >= 0) return status;
    // Looked for first: Initialize() takes the flags it knows out of argv.
    const bool own_format = format_asked(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (own_format) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        const auto colour = isatty(STDOUT_FILENO) == 1 ? benchmark::ConsoleReporter::OO_Color
                                                       : benchmark::ConsoleReporter::OO_None;
        ContextReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(
            colour | benchmark::ConsoleReporter::OO_Tabular));
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    return 0;
}
