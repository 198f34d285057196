// The hold model: every event schedules one more at now + Exp(1), with a fixed
// number pending. On the kernel (a process model compiled in here, driven
// through the host interface) and on a bare priority queue, for comparison.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cpchsim/host.hpp>

#include "bench_support.hpp"

namespace cpchsim::bench {
namespace {

// ---- The hold process model ------------------------------------------------------

std::size_t hold_pending = 0;
std::size_t hold_next_draw = 0;
int hold_block = 0;

double hold_draw() {
    const auto& draws = exponential_draws();
    const double draw = draws[hold_next_draw];
    hold_next_draw = (hold_next_draw + 1) & (draws.size() - 1);
    return draw;
}

extern "C" void hold_model() {
    const double now = prim_sim_time();
    if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
        for (std::size_t i = 0; i < hold_pending; ++i) prim_intrpt_schedule_self(now + hold_draw(), 0);
    } else if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
        prim_intrpt_schedule_self(now + hold_draw(), 0);
    }
}
extern "C" int hold_init(void** block) {
    *block = &hold_block;
    return -1;
}
extern "C" void hold_diag() {}
extern "C" void hold_terminate() {}
extern "C" void hold_svar(void*, const char*, void** value) { *value = nullptr; }

Catalog hold_catalog() {
    ModelSpec hold;
    hold.name = "hold";
    hold.entry_points = ModelEntryPoints{&hold_model, &hold_init, &hold_diag, &hold_terminate, &hold_svar};
    Catalog catalog;
    catalog.models.push_back(hold);
    return catalog;
}

std::uint64_t events_for(std::size_t pending) { return 1'000'000 + 2 * pending; }

void report(benchmark::State& state, std::uint64_t events_per_run, double seconds, double bare_rate) {
    const double events = static_cast<double>(events_per_run) * static_cast<double>(state.iterations());
    state.counters["events_per_s"] = events / seconds;
    state.counters["ns_per_event"] = seconds * 1e9 / events;
    state.counters["bare_events_per_s"] = bare_rate;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void HoldBareQueue(benchmark::State& state) {
    const auto pending = static_cast<std::size_t>(state.range(0));
    std::uint64_t handled = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) handled = run_bare_hold(pending, events_for(pending));
    const double seconds = seconds_since(start);
    report(state, handled, seconds, bare_events_per_second(pending, events_for(pending)));
}

void HoldKernel(benchmark::State& state) {
    const auto pending = static_cast<std::size_t>(state.range(0));
    const Catalog catalog = hold_catalog();
    std::uint64_t events = 0;
    double seconds = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        hold_pending = pending;
        hold_next_draw = 0;
        RunConfig config;
        config.duration = 0.0;
        config.event_limit = events_for(pending);
        Simulation simulation(catalog, config);
        simulation.add_process({"hold", "hold", {}});
        const RunResults& results = simulation.run();
        events = results.events;
        seconds += results.wall_seconds;
    }
    const double elapsed = seconds_since(start);
    const double bare = bare_events_per_second(pending, events_for(pending));
    report(state, events, elapsed, bare);
    // Throughput of the run itself (without building and tearing down), and
    // its share of the bare loop's.
    const double run_rate = static_cast<double>(events) * static_cast<double>(state.iterations()) / seconds;
    state.counters["run_events_per_s"] = run_rate;
    state.counters["ratio_to_bare"] = run_rate / bare;
}

BENCHMARK(HoldBareQueue)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HoldKernel)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
