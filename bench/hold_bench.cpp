// The hold model: N events pending at start, each at now + Exp(1); every
// executed event schedules one more at now + Exp(1). On the kernel (a process
// model compiled in here, driven through the host interface) and on a bare
// priority queue in the same binary, side by side; only the event loop is
// timed, best of three alternated runs of each. kernel_over_bare above 1
// means the kernel is slower.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include <cpchsim/host.hpp>

#include "bench_support.hpp"

namespace cpchsim::bench {
namespace {

// ---- The hold process model ------------------------------------------------

struct HoldState {
    std::size_t pending = 0;
    std::optional<HoldDelays> delays;
    const InstructionCounter* counter = nullptr;
    std::chrono::steady_clock::time_point loop_start;
    std::chrono::steady_clock::time_point loop_end;
    double instructions_start = -1.0;
    double instructions_end = -1.0;
    bool started = false;
};

HoldState hold_state;
int hold_block = 0;

void schedule_hold(double now) {
    prim_intrpt_schedule_self(now + static_cast<double>(hold_state.delays->next_ns()) * 1e-9, 0);
}

extern "C" void hold_model() {
    switch (prim_intrpt_type()) {
    case PRIM_INTRPT_BEGIN_SIM:
        for (std::size_t i = 0; i < hold_state.pending; ++i) schedule_hold(0.0);
        break;
    case PRIM_INTRPT_SELF:
        if (!hold_state.started) {
            hold_state.started = true;
            hold_state.instructions_start = hold_state.counter->read();
            hold_state.loop_start = std::chrono::steady_clock::now();
        }
        schedule_hold(prim_sim_time());
        break;
    case PRIM_INTRPT_ENDSIM:
        hold_state.loop_end = std::chrono::steady_clock::now();
        hold_state.instructions_end = hold_state.counter->read();
        break;
    default: break;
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

// The cost of the kernel's loop over `events` self-interrupts.
LoopCost kernel_hold_cost(std::size_t pending, std::uint64_t events) {
    const InstructionCounter counter;
    hold_state = HoldState{};
    hold_state.pending = pending;
    hold_state.delays.emplace();
    hold_state.counter = &counter;
    RunConfig config;
    config.duration = 0.0;
    config.event_limit = events + 1;  // and the begin interrupt
    Simulation simulation(hold_catalog(), config);
    simulation.add_process({"hold", "hold", {}});
    simulation.run();
    return LoopCost{std::chrono::duration<double>(hold_state.loop_end - hold_state.loop_start).count(),
                    instructions_between(hold_state.instructions_start, hold_state.instructions_end)};
}

void HoldModel(benchmark::State& state) {
    const auto pending = static_cast<std::size_t>(state.range(0));
    const std::uint64_t events = hold_events(pending);
    LoopCost bare;
    LoopCost kernel;
    for (auto _ : state)
        std::tie(bare, kernel) =
            fastest_of_three_alternated([&] { return bare_hold_cost(pending, events); },
                                        [&] { return kernel_hold_cost(pending, events); },
                                        [](const LoopCost& cost) { return cost.seconds; });
    const double n = static_cast<double>(events);
    state.counters["bare_ns_per_event"] = bare.seconds * 1e9 / n;
    state.counters["kernel_ns_per_event"] = kernel.seconds * 1e9 / n;
    state.counters["kernel_over_bare"] = kernel.seconds / bare.seconds;
    if (bare.instructions < 0.0 || kernel.instructions < 0.0) {
        set_instructions_per_event(state, "instructions_per_event", -1.0, n);
    } else {
        set_instructions_per_event(state, "bare_instructions_per_event", bare.instructions, n);
        set_instructions_per_event(state, "kernel_instructions_per_event", kernel.instructions, n);
    }
}

BENCHMARK(HoldModel)->Arg(10)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cpchsim::bench
