// Scenarios over long runs: time and instructions per event and peak memory,
// beside the bare hold loop with 10 pending. The default scenario (one
// source) and saturated ones (64 and 256 sources, "Interarrival Time" 48);
// and the default's load spread over many sources against one source.
// Where the machine has no instruction counter, the label says "no counter":
// tools/instructions-per-event.py counts them under callgrind instead.
#include <benchmark/benchmark.h>

#include <string>
#include <tuple>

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
"Interarrival Time" = INTERARRIVAL

[[process]]
name = "queue"
model = "umts_queue_cpch"
)";

struct ScenarioCost {
    RunResults results;
    double instructions = -1.0;
};

ScenarioCost scenario_cost(const scenario::Scenario& scenario, double duration) {
    const Catalog catalog = scenario::load_models(scenario::model_directories(&scenario));
    const scenario::RunPlan plan = scenario::make_plan(scenario, catalog);
    RunConfig config = scenario::run_config(plan);
    config.duration = duration;
    Simulation simulation(catalog, config);
    scenario::add_plan(simulation, plan);
    const InstructionCounter counter;
    const double before = counter.read();
    ScenarioCost cost;
    cost.results = simulation.run();
    cost.instructions = instructions_between(before, counter.read());
    return cost;
}

// `sources` sources at "Interarrival Time" `interarrival` each.
scenario::Scenario sources_scenario(std::int64_t sources, std::int64_t interarrival) {
    std::string text = saturated_text;
    text.replace(text.find("SOURCES"), 7, std::to_string(sources));
    text.replace(text.find("INTERARRIVAL"), 12, std::to_string(interarrival));
    return scenario::read_scenario_text(text, "sources", ".");
}

double ns_per_event(const RunResults& results) {
    return results.wall_seconds * 1e9 / static_cast<double>(results.events);
}

void run_scenario(benchmark::State& state, const scenario::Scenario& scenario, double duration) {
    ScenarioCost last;
    for (auto _ : state) last = scenario_cost(scenario, duration);
    const double events = static_cast<double>(last.results.events);
    state.counters["events"] = events;
    state.counters["ns_per_event"] = ns_per_event(last.results);
    set_instructions_per_event(state, "instructions_per_event", last.instructions, events);
    state.counters["peak_rss_MiB"] = peak_memory_mib();
    state.counters["bare_ns_per_event_10"] =
        bare_hold_cost(10, hold_events(10)).seconds * 1e9 / static_cast<double>(hold_events(10));
}

void DefaultScenario(benchmark::State& state) {
    run_scenario(state, scenario::default_scenario(), static_cast<double>(state.range(0)));
}

// Arguments: sources, simulated seconds.
void SaturatedScenario(benchmark::State& state) {
    run_scenario(state, sources_scenario(state.range(0), 48), static_cast<double>(state.range(1)));
}

// Arguments: sources N, simulated seconds. The default's total load (one
// source at "Interarrival Time" 12) spread over N sources at 12 N each,
// against the one source, alternated, best of three each: what the
// many-source case costs beyond the same traffic from one source.
void SpreadLoad(benchmark::State& state) {
    const std::int64_t sources = state.range(0);
    const auto duration = static_cast<double>(state.range(1));
    const scenario::Scenario one = sources_scenario(1, 12);
    const scenario::Scenario many = sources_scenario(sources, 12 * sources);
    ScenarioCost best_one;
    ScenarioCost best_many;
    for (auto _ : state)
        std::tie(best_one, best_many) = fastest_of_three_alternated(
            [&] { return scenario_cost(one, duration); }, [&] { return scenario_cost(many, duration); },
            [](const ScenarioCost& cost) { return cost.results.wall_seconds; });
    state.counters["ns_per_event_1"] = ns_per_event(best_one.results);
    state.counters["ns_per_event_N"] = ns_per_event(best_many.results);
    state.counters["N_over_1"] = ns_per_event(best_many.results) / ns_per_event(best_one.results);
    if (best_one.instructions >= 0.0 && best_many.instructions >= 0.0) {
        const double per_event_1 = best_one.instructions / static_cast<double>(best_one.results.events);
        const double per_event_n = best_many.instructions / static_cast<double>(best_many.results.events);
        state.counters["instructions_N_over_1"] = per_event_n / per_event_1;
    } else {
        state.SetLabel("instructions: no counter");
    }
}

BENCHMARK(DefaultScenario)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SaturatedScenario)
    ->Args({64, 60})
    ->Args({256, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(SpreadLoad)->Args({1024, 600})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Short versions for bench/performance_table.py --quick.
BENCHMARK(DefaultScenario)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SaturatedScenario)
    ->Args({64, 2})
    ->Args({256, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(SpreadLoad)->Args({1024, 20})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
