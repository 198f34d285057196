// Scenarios over long runs: time and instructions per event and peak memory,
// beside the bare hold loop with 10 pending. The default scenario (one
// source) and saturated ones (64 and 256 sources, "Interarrival Time" 48).
// Where the machine has no instruction counter, the label says "no counter":
// tools/instructions-per-event.py counts them under callgrind instead.
#include <benchmark/benchmark.h>

#include <string>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/search_paths.hpp>
#include "bench_support.hpp"

namespace cpchsim::bench {
namespace {

constexpr const char* saturated_text = R"([run]
duration = 60.0
seed = 1

[[process]]
name = "src"
model = "umts_source"
count = SOURCES

[process.attributes]
"Interarrival Time" = 48

[[process]]
name = "queue"
model = "umts_queue_cpch"
)";

void run_scenario(benchmark::State& state, const app::Scenario& scenario, double duration) {
    const Catalog catalog = app::load_models(app::model_directories(&scenario));
    const app::RunPlan plan = app::make_plan(scenario, catalog);
    RunResults last;
    double instructions = -1.0;
    for (auto _ : state) {
        RunConfig config = app::run_config(plan);
        config.duration = duration;
        Simulation simulation(catalog, config);
        app::add_plan(simulation, plan);
        const InstructionCounter counter;
        const double before = counter.read();
        last = simulation.run();
        const double after = counter.read();
        instructions = instructions_between(before, after);
    }
    const double events = static_cast<double>(last.events);
    state.counters["events"] = events;
    state.counters["ns_per_event"] = last.wall_seconds * 1e9 / events;
    set_instructions_per_event(state, "instructions_per_event", instructions, events);
    state.counters["peak_rss_MiB"] = peak_memory_mib();
    state.counters["bare_ns_per_event_10"] =
        bare_hold_cost(10, hold_events(10)).seconds * 1e9 / static_cast<double>(hold_events(10));
}

void DefaultScenario(benchmark::State& state) {
    run_scenario(state, app::default_scenario(), static_cast<double>(state.range(0)));
}

// Arguments: sources, simulated seconds.
void SaturatedScenario(benchmark::State& state) {
    std::string text = saturated_text;
    text.replace(text.find("SOURCES"), 7, std::to_string(state.range(0)));
    const app::Scenario scenario = app::read_scenario_text(text, "saturated", ".");
    run_scenario(state, scenario, static_cast<double>(state.range(1)));
}

BENCHMARK(DefaultScenario)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SaturatedScenario)
    ->Args({64, 60})
    ->Args({256, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
