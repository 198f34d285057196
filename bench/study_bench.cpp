// `cpchsim study` end to end: runs per second of short runs (the overhead of
// a worker process and the store per run), the scaling of a study of 1000
// runs of 1 s simulated time with 1, 4, 8 and all jobs, and the efficiency
// at 3 jobs of a study of 240 runs of 60 s (StudyEfficiency/60/24).
// Efficiency = (runs/s at N jobs) / (N * runs/s at 1 job).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cpchsim::bench {
namespace {

namespace fs = std::filesystem;

// 1000 runs: 10 loads x 100 replications of 1 s simulated time.
std::string study_text(double duration, int replications) {
    return "[run]\nduration = " + std::to_string(duration) +
           "\n[[process]]\nname = \"src\"\nmodel = \"umts_source\"\ncount = 4\n"
           "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n"
           "[study]\nseed = 1\nreplications = " +
           std::to_string(replications) +
           "\n[study.vary]\n\"src.Interarrival Time\" = { from = 12, to = 48, step = 4 }\n";
}

double run_study(const std::string& text, int jobs) {
    std::string pattern = (fs::temp_directory_path() / "cpchsim-study-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    std::ofstream(dir / "s.toml") << text;
    std::vector<std::string> words{CPCHSIM_EXE, "study",  (dir / "s.toml").string(),
                                   "--quiet",   "--jobs", std::to_string(jobs)};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, CPCHSIM_EXE, nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start cpchsim");
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the study failed");
    return seconds;
}

int jobs_of(const benchmark::State& state) {
    const auto jobs = static_cast<int>(state.range(0));
    return jobs > 0 ? jobs : static_cast<int>(std::thread::hardware_concurrency());
}

// 1000 runs of 1 s simulated time.
void StudyScaling(benchmark::State& state) {
    const int jobs = jobs_of(state);
    const std::string text = study_text(1.0, 100);
    double seconds = 0.0;
    for (auto _ : state) seconds = run_study(text, jobs);
    state.counters["jobs"] = jobs;
    state.counters["runs_per_s"] = 1000.0 / seconds;
}
BENCHMARK(StudyScaling)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Arguments: simulated seconds S, replications R. 10 R runs of S s (240 runs
// of 60 s in full) with 1 and with 3 jobs, alternated, best of three each:
// efficiency_3 = (runs/s at 3 jobs) / (3 * runs/s at 1 job).
void StudyEfficiency(benchmark::State& state) {
    const auto replications = static_cast<int>(state.range(1));
    const double runs = 10.0 * replications;
    const std::string text = study_text(static_cast<double>(state.range(0)), replications);
    double one = 0.0;
    double three = 0.0;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double seconds_one = run_study(text, 1);
            const double seconds_three = run_study(text, 3);
            one = round == 0 ? seconds_one : std::min(one, seconds_one);
            three = round == 0 ? seconds_three : std::min(three, seconds_three);
        }
    }
    state.counters["runs_per_s_1"] = runs / one;
    state.counters["runs_per_s_3"] = runs / three;
    state.counters["efficiency_3"] = one / (3.0 * three);
}
// In full, and short for bench/performance_table.py --quick.
BENCHMARK(StudyEfficiency)
    ->Args({60, 24})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Very short runs (1 ms simulated): the cost of a run beside the simulation.
void StudyOverhead(benchmark::State& state) {
    const std::string text = study_text(0.001, 50);
    double seconds = 0.0;
    for (auto _ : state) seconds = run_study(text, 1);
    state.counters["runs_per_s"] = 500.0 / seconds;
    state.counters["ms_per_run"] = seconds / 500.0 * 1000.0;
}
BENCHMARK(StudyOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
