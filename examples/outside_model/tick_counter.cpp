// A process model that counts its own ticks, every 0.1 s of simulated time,
// and writes the count as the scalar "Ticks" at the end of the run.
#include <array>
#include <cstddef>
#include <cstdint>

#include "cpchsim/frame.hpp"

namespace {

using cpchsim::frame::current_block;

struct TickBlock {
    std::int32_t state_index;
    std::int32_t ticks;
};

struct TickContext {
    int intrpt_type = -1;
};

enum : int { kInit, kTick, kDone };

// The block comes uncleared from the kernel: the first state sets it.
void clear(TickContext&) { current_block<TickBlock>().ticks = 0; }
void tick(TickContext&) {
    ++current_block<TickBlock>().ticks;
    prim_intrpt_schedule_self(prim_sim_time() + 0.1, 0);
}
void read_type(TickContext& c) { c.intrpt_type = prim_intrpt_type(); }
void write_count(TickContext&) { prim_stat_scalar_write("Ticks", current_block<TickBlock>().ticks); }
bool end_of_run(const TickContext& c) { return c.intrpt_type == PRIM_INTRPT_ENDSIM; }
bool next_tick(const TickContext& c) { return c.intrpt_type == PRIM_INTRPT_SELF; }

using Transition = cpchsim::frame::Transition<TickContext>;
using State = cpchsim::frame::State<TickContext>;

constexpr std::array init_transitions{
    Transition{kTick, nullptr, "default", nullptr, ""},
};
constexpr std::array tick_transitions{
    Transition{kDone, end_of_run, "END_SIM", nullptr, ""},
    Transition{kTick, next_tick, "TICK", nullptr, ""},
};
constexpr std::array<State, 3> tick_states{{
    {"init", true, clear, nullptr, init_transitions},
    {"tick", false, tick, read_type, tick_transitions},
    {"done", false, write_count, nullptr, {}, kDone},
}};
constexpr std::array tick_variables{
    cpchsim::frame::Variable{"ticks", offsetof(TickBlock, ticks)},
};
constexpr cpchsim::frame::ModelDefinition<TickBlock, TickContext> tick_counter_definition{
    "tick_counter", tick_states, tick_variables};

}  // namespace

CPCHSIM_PROCESS_MODEL(tick_counter, TickBlock, TickContext, tick_counter_definition)
