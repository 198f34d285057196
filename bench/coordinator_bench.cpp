// The coordinator at scale: `cpchsim study` of 20,000 runs into one store,
// with 1 to 1,024 simulated workers in this process that answer every job at
// once with a real run's recorded results (bench/simulated_workers.hpp).
// Jobs are encoded and records decoded as for real workers, so what is timed
// is the coordinator alone: runs_per_s is what it takes in and commits,
// cpu_us_per_run its CPU time per run (every thread), split into
// loop_us_per_run (the thread that hands out jobs and reads records) and
// commit_us_per_run (the thread that writes the store), store_bytes_per_run
// the size of the store over its runs. The same coordinator under MPI: bench/coordinator_mpi.py.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <cpchsim/study/study_commands.hpp>
#include "simulated_workers.hpp"

namespace cpchsim::bench {
namespace {

namespace fs = std::filesystem;

constexpr int study_runs = 20000;

// 10 loads x 2,000 replications; the recorded run is one of 1 s simulated.
std::string coordinator_study_text() {
    return "[run]\nduration = 1.0\n[[process]]\nname = \"src\"\nmodel = \"umts_source\"\ncount = 4\n"
           "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n"
           "[study]\nseed = 1\nreplications = " +
           std::to_string(study_runs / 10) +
           "\n[study.vary]\n\"src.Interarrival Time\" = { from = 12, to = 48, step = 4 }\n";
}

// CPU seconds of the whole process (every thread), and of this thread.
double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class StudyDir {
public:
    StudyDir() {
        std::string pattern = (fs::temp_directory_path() / "cpchsim-coordinator-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~StudyDir() { fs::remove_all(path_); }
    StudyDir(const StudyDir&) = delete;
    StudyDir& operator=(const StudyDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void Coordinator(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const StudyDir dir;
    std::ofstream(dir / "s.toml") << coordinator_study_text();
    const study::StudyDescription description = study::read_study(dir / "s.toml");
    static const study::RunRecord recorded = recorded_run(description, CPCHSIM_EXE);
    study::StudyOptions options;
    options.file = (dir / "s.toml").string();
    options.db = (dir / "s.db").string();
    options.quiet = true;
    double seconds = 0.0;
    double cpu = 0.0;
    double loop_cpu = 0.0;
    for (auto _ : state) {
        RecordedWorkers simulated(workers, description, recorded);
        const double cpu_before = cpu_seconds();
        const double loop_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = std::chrono::steady_clock::now();
        if (study::study_command(options, simulated) != 0) throw std::runtime_error("the study failed");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpu_seconds() - cpu_before;
        loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop_before;
        benchmark::DoNotOptimize(simulated.job_bytes());
    }
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["runs_per_s"] = study_runs / seconds;
    state.counters["cpu_us_per_run"] = cpu / study_runs * 1e6;
    state.counters["loop_us_per_run"] = loop_cpu / study_runs * 1e6;
    state.counters["commit_us_per_run"] = (cpu - loop_cpu) / study_runs * 1e6;
    state.counters["store_bytes_per_run"] = static_cast<double>(fs::file_size(dir / "s.db")) / study_runs;
}
BENCHMARK(Coordinator)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
