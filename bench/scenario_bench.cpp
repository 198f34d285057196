// The default scenario over long runs: throughput, time per event and peak
// memory, which should stay flat as the simulated duration grows.
#include <benchmark/benchmark.h>

#include <cpchsim/host.hpp>

#include "bench_support.hpp"
#include "plan.hpp"
#include "scenario.hpp"
#include "search_paths.hpp"

namespace cpchsim::bench {
namespace {

void DefaultScenario(benchmark::State& state) {
    const app::Scenario scenario = app::default_scenario();
    const Catalog catalog = app::load_models(app::model_directories(&scenario));
    const app::RunPlan plan = app::make_plan(scenario, catalog);
    RunResults last;
    for (auto _ : state) {
        RunConfig config = app::run_config(plan);
        config.duration = static_cast<double>(state.range(0));
        Simulation simulation(catalog, config);
        for (auto& process : app::process_configs(plan)) simulation.add_process(std::move(process));
        for (const auto& c : plan.connections) simulation.connect({c.from, c.out, c.to, c.in});
        last = simulation.run();
    }
    const double events = static_cast<double>(last.events);
    state.counters["events"] = events;
    state.counters["events_per_s"] = events / last.wall_seconds;
    state.counters["ns_per_event"] = last.wall_seconds * 1e9 / events;
    state.counters["wall_s"] = last.wall_seconds;
    state.counters["peak_rss_MiB"] = peak_memory_mib();
    // The practical limit with as few pending events as this scenario keeps.
    state.counters["bare_ns_per_event_10"] = 1e9 / bare_events_per_second(10, 1'000'020);
}

BENCHMARK(DefaultScenario)->Arg(600)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
