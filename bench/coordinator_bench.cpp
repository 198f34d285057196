// The coordinator at scale: `cpchsim study` of 20,000 runs into one store,
// with 1 to 1,024 simulated workers in this process that answer every job at
// once with a real run's recorded results (bench/simulated_workers.hpp).
// Jobs are encoded and records decoded as for real workers, so what is timed
// is the coordinator alone: runs_per_s is what it takes in and commits,
// cpu_us_per_run its CPU time per run (every thread), split into
// loop_us_per_run (the thread that hands out jobs and reads records) and
// commit_us_per_run (the thread that writes the store), store_bytes_per_run
// the size of the store over its runs. The same coordinator fed over MPI:
// bench/coordinator_mpi.py.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/job.hpp>
#include <cpchsim/study/store.hpp>
#include <cpchsim/study/study_commands.hpp>
#include "simulated_workers.hpp"

namespace cpchsim::bench {
namespace {

namespace fs = std::filesystem;

constexpr int study_runs = 20000;

void Coordinator(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const CoordinatorStudy study(study_runs);
    static const study::RunRecord recorded = recorded_run(study.description, CPCHSIM_EXE);
    TimedStudy timed;
    for (auto _ : state) {
        RecordedWorkers simulated(workers, study.description, recorded);
        timed = timed_study(study.options, simulated);
        if (timed.status != 0) throw std::runtime_error("the study failed");
        benchmark::DoNotOptimize(simulated.job_bytes());
    }
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["runs_per_s"] = study_runs / timed.seconds;
    state.counters["cpu_us_per_run"] = timed.cpu_seconds / study_runs * 1e6;
    state.counters["loop_us_per_run"] = timed.loop_cpu_seconds / study_runs * 1e6;
    state.counters["commit_us_per_run"] = (timed.cpu_seconds - timed.loop_cpu_seconds) / study_runs * 1e6;
    state.counters["store_bytes_per_run"] =
        static_cast<double>(fs::file_size(study.dir / "s.db")) / study_runs;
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

// What a coordinator's start-up check of a stored study costs (also that of
// --status, `results` and `report`): a store of N runs filled once by the
// coordinator with 64 simulated workers, then Store::check() timed alone.
void StoreCheck(benchmark::State& state) {
    const auto runs = static_cast<int>(state.range(0));
    const CoordinatorStudy study(runs);
    static const study::RunRecord recorded = recorded_run(study.description, CPCHSIM_EXE);
    {
        RecordedWorkers simulated(64, study.description, recorded);
        if (study::study_command(study.options, simulated) != 0) throw std::runtime_error("the study failed");
    }
    const study::Store store(study.dir / "s.db", study::Store::Mode::ReadOnly);
    for (auto _ : state) store.check();
    state.counters["runs"] = runs;
    state.counters["runs_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(StoreCheck)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// What each job's copy of the study file costs: its bytes encoded by the
// coordinator and decoded by a worker (JobBytes), and the worker's reading of
// the scenario from it before the run (JobScenario), for the coordinator
// study's file with `padding` bytes of comment added (a longer study file).
study::Job padded_job(std::size_t padding) {
    study::Job job;
    job.point_id = 1;
    job.point_key = std::string("1");
    job.scenario_text = coordinator_study_text(20);
    job.scenario_text.append("# ").append(padding, 'x').push_back('\n');
    job.scenario_origin = "s.toml";
    job.base_dir = std::string("/");
    job.command_line = "cpchsim run s.toml --seed 1";
    return job;
}

void JobBytes(benchmark::State& state) {
    const study::Job job = padded_job(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string encoded = study::to_bytes(job);
        bytes = encoded.size();
        benchmark::DoNotOptimize(study::job_from_bytes(encoded));
    }
    state.counters["job_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(JobBytes)->Arg(0)->Arg(4096)->Unit(benchmark::kMicrosecond);

void JobScenario(benchmark::State& state) {
    const study::Job job = padded_job(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            scenario::read_scenario_text(job.scenario_text, job.scenario_origin, job.base_dir));
}
BENCHMARK(JobScenario)->Arg(0)->Arg(4096)->Unit(benchmark::kMicrosecond);

// What a serving rank spends on one record it forwards: decoded from its
// worker's bytes and encoded again for rank 0.
void RecordBytes(benchmark::State& state) {
    const CoordinatorStudy study(20);
    const std::string bytes = study::to_bytes(recorded_run(study.description, CPCHSIM_EXE));
    for (auto _ : state) benchmark::DoNotOptimize(study::to_bytes(study::record_from_bytes(bytes)));
    state.counters["record_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(RecordBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cpchsim::bench
