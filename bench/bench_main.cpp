// cpchsim-bench's main: Google Benchmark's own, with the run's context
// printed without the library's "built as DEBUG" warning. Debian builds
// the benchmark library without NDEBUG, so the warning is about the
// library's bookkeeping, not the code timed here: cpchsim itself is built
// by the preset's build type, which is said instead.
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (format_asked(argc, argv)) {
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
