/*
 * Runs process models through the frame against a recording kernel, whose log of text lines lets a
 * test compare a whole invocation, order included. A block's state index selects where an
 * invocation begins: twice the state's position in the table for its enter block, one more for its
 * exit block. Tests point the current-state pointer at a block, set the steering and the trace or
 * animation globals, then call the model and check the log, the index and the stack records. Small
 * definitions made here cover table shapes that the ready-made models do not have.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cpchsim/frame.hpp"
#include "recording_kernel.hpp"
#include "test_models.hpp"

namespace {

using recording::kernel;
using test_models::SourceBlock;
using test_models::steering;
using Calls = std::vector<std::string>;

const std::string kInvoking = "print: invoking process (\"umts_source\")";
const std::string kReturning = "print: returning from process (\"umts_source\")";

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        recording::reset();
        steering() = {};
        // The category outlives a test in the model's statics. With it null, the next init
        // registers again, which the init tests expect in their logs.
        test_models::source_statics().category = nullptr;
        SimI_Mod_State_Ptr = &block;
    }

    // One invocation of the model function with the block at index, the
    // interrupt code given; returns what the frame called.
    Calls invoke(std::int32_t index, int code = 0) {
        // Only the log is cleared here. The transit counter, the stack area and the other steering
        // carry over from one invocation to the next, so a test can chain invocations and check
        // totals at the end.
        block.state_index = index;
        steering().code = code;
        kernel().calls.clear();
        umts_source();
        return kernel().calls;
    }

    static FstackArea& area() { return kernel().single_area; }

    SourceBlock block{};
};

// ---- Whole invocations --------------------------------------------------------

TEST_F(Frame, WorkedExampleStartThenPacketGenerate) {
    // Index 0 is the enter block of init. The executive prints code -1 because no exit block has
    // read the interrupt code yet. In an animation line the first number tells whether the state
    // is forced; the second is 1 on entering and 0 on leaving.
    EXPECT_EQ(invoke(0), (Calls{
                             "inhibited?",
                             kInvoking,
                             "anim: init 0 1",
                             "inhibited?",
                             "section: state (init): enter executives",
                             "exec: init enter (code -1, index 0)",
                             kReturning,
                         }));
    // After the enter block of an unforced state the index moves to its exit block, 2 * 0 + 1 = 1,
    // where the next invocation resumes.
    EXPECT_EQ(block.state_index, 1);
    EXPECT_STREQ(test_models::source_statics().model_tag.name, "umts_source () [init enter execs]");

    // START: init to generate in the same invocation; no executive line.
    EXPECT_EQ(invoke(block.state_index, 0), (Calls{
                                                "inhibited?",
                                                kInvoking,
                                                "anim: init 0 0",
                                                "inhibited?",
                                                "section: state (init): exit executives",
                                                "exec: read code (code 0, index 1)",
                                                "section: transition from state (init) to state (generate)",
                                                "print: condition: \"START\"",
                                                "anim: generate 0 1",
                                                "inhibited?",
                                                "section: state (generate): enter executives",
                                                "exec: generate enter (code 0, index 2)",
                                                kReturning,
                                            }));
    EXPECT_EQ(block.state_index, 3);

    // PACKET_GENERATE: the executive runs after the trace and before the
    // index names generate's enter block.
    EXPECT_EQ(invoke(block.state_index, 1),
              (Calls{
                  "inhibited?",
                  kInvoking,
                  "anim: generate 0 0",
                  "inhibited?",
                  "section: state (generate): exit executives",
                  "exec: read code (code 1, index 3)",
                  "section: transition from state (generate) to state (generate)",
                  "print: condition: \"PACKET_GENERATE\"",
                  "print: executive: \"ss_packet_generate();\"",
                  "exec: ss_packet_generate (code 1, index 3)",
                  "anim: generate 0 1",
                  "inhibited?",
                  "section: state (generate): enter executives",
                  "exec: generate enter (code 1, index 2)",
                  kReturning,
              }));
    EXPECT_EQ(block.state_index, 3);
    EXPECT_STREQ(test_models::source_statics().model_tag.name, "umts_source () [generate enter execs]");
    // Three state entries so far, init once and generate twice, each taking one from the starting
    // 1000.
    EXPECT_EQ(SimI_Fsm_Transit_Counter, 1000 - 3);
    EXPECT_EQ(area().depth, 0u);
}

class OutOfRangeIndex : public Frame, public ::testing::WithParamInterface<std::int32_t> {};

// The model has four states and thus indices 0 to 7, so 8 is the first value beyond them. The
// frame puts the index back to 0 without entering a state, which the untouched counter shows; init
// runs only at the next invocation.
TEST_P(OutOfRangeIndex, ResetsToZeroAndRunsNoModelCode) {
    EXPECT_EQ(invoke(GetParam()), (Calls{"inhibited?", kInvoking, kReturning}));
    EXPECT_EQ(block.state_index, 0);
    EXPECT_EQ(SimI_Fsm_Transit_Counter, 1000);
    EXPECT_EQ(area().depth, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frame, OutOfRangeIndex, ::testing::Values(8, 9, 1000, -1, INT32_MIN));

// ---- Trace ------------------------------------------------------------------

struct TraceFlags {
    // Tracing needs debug and at least one of the other three; the last two rows each lack one
    // half of that condition.
    int debug, global, event, process;
    bool traced;
};

class TraceCondition : public Frame, public ::testing::WithParamInterface<TraceFlags> {};

TEST_P(TraceCondition, TracesOnlyWithDebugAndSomeTraceFlag) {
    const TraceFlags flags = GetParam();
    SimE_Debug = flags.debug;
    SimI_Debug_Global_Trace = flags.global;
    SimI_Event_Mod_Trace = flags.event;
    SimI_Debug_Pro_Trace = flags.process;
    SimS_Anim_Active = 0;
    const Calls calls = invoke(1, 0);
    if (flags.traced) {
        EXPECT_EQ(calls.front(), "inhibited?");
        EXPECT_EQ(calls.back(), kReturning);
    } else {
        // Not even sim_ev_trace_inhibited is asked.
        EXPECT_EQ(calls,
                  (Calls{"exec: read code (code 0, index 1)", "exec: generate enter (code 0, index 2)"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, TraceCondition,
                         ::testing::Values(TraceFlags{1, 1, 0, 0, true}, TraceFlags{1, 0, 1, 0, true},
                                           TraceFlags{1, 0, 0, 1, true}, TraceFlags{1, 0, 0, 0, false},
                                           TraceFlags{0, 1, 1, 1, false}));

// When inhibited, the invoking line gains a note and the section lines for enter and exit
// executives vanish. The transition, condition and return lines are written without asking, so
// they remain; the three questions belong to the invoking line and the two executive headings.
TEST_F(Frame, InhibitedTracingKeepsTransitionAndReturnLines) {
    kernel().trace_inhibited = 1;
    SimS_Anim_Active = 0;
    EXPECT_EQ(invoke(1, 0), (Calls{
                                "inhibited?",
                                kInvoking + " | <restricted process; tracing inhibited>",
                                "inhibited?",
                                "exec: read code (code 0, index 1)",
                                "section: transition from state (init) to state (generate)",
                                "print: condition: \"START\"",
                                "inhibited?",
                                "exec: generate enter (code 0, index 2)",
                                kReturning,
                            }));
}

// ---- Animation --------------------------------------------------------------

class Animation : public Frame, public ::testing::WithParamInterface<int> {};

// The values 2 and -1 guard the comparison with 1: a plain test for nonzero would let them
// through.
TEST_P(Animation, UpdatesOnlyWhenActiveIsExactlyOne) {
    SimS_Anim_Active = GetParam();
    invoke(1, 0);
    const Calls updates = recording::calls_starting("anim:");
    if (GetParam() == 1) {
        EXPECT_EQ(updates, (Calls{"anim: init 0 0", "anim: generate 0 1"}));
    } else {
        EXPECT_TRUE(updates.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, Animation, ::testing::Values(0, 1, 2, -1));

TEST_F(Frame, AnimationMarksForcedStates) {
    // Code 7 matches none of generate's other conditions, so END_SIM alone leads to stat_write.
    // That state is forced, hence the leading 1 in both its lines, and the same invocation goes on
    // to stop.
    steering().end_sim = true;
    invoke(3, 7);
    EXPECT_EQ(recording::calls_starting("anim:"), (Calls{"anim: generate 0 0", "anim: stat_write 1 1",
                                                         "anim: stat_write 1 0", "anim: stop 0 1"}));
}

// ---- Transition choice ------------------------------------------------------

// With END_SIM set, generate has two true conditions: END_SIM (its last
// transition) and PACKET_GENERATE (code 1, the one before it) or STOP (code 2,
// the first). The report counts both, and the last true one is taken.
class TwoTrueConditions : public Frame, public ::testing::WithParamInterface<int> {};

TEST_P(TwoTrueConditions, TakeTheLater) {
    const std::string code = std::to_string(GetParam());
    SimS_Anim_Active = 0;
    kernel().trace_inhibited = 1;  // keeps the log to the choice
    steering().end_sim = true;
    // A count of 2 is reported but does not hold up the transition. The code that generate's exit
    // block read stays in force for the states entered later in the invocation, and stat_write's
    // default transition brings no report of its own.
    const Calls calls = invoke(3, GetParam());
    EXPECT_EQ(calls, (Calls{
                         "inhibited?",
                         kInvoking + " | <restricted process; tracing inhibited>",
                         "inhibited?",
                         "exec: read code (code " + code + ", index 3)",
                         "transit: generate 2",
                         "section: transition from state (generate) to state (stat_write)",
                         "print: condition: \"END_SIM\"",
                         "inhibited?",
                         "exec: stat_write enter (code " + code + ", index 6)",
                         "inhibited?",
                         "section: transition from state (stat_write) to state (stop)",
                         "print: condition: \"default\"",
                         "inhibited?",
                         "exec: stop enter (code " + code + ", index 4)",
                         kReturning,
                     }));
    // stop is the third state, so its exit block is 2 * 2 + 1 = 5.
    EXPECT_EQ(block.state_index, 5);
}

INSTANTIATE_TEST_SUITE_P(Frame, TwoTrueConditions, ::testing::Values(1, 2), [](const auto& info) {
    return std::string(info.param == 1 ? "PacketGenerateAndEndSim" : "StopAndEndSim");
});

TEST_F(Frame, NoTrueConditionReportsAndEntersTheNextState) {
    SimS_Anim_Active = 0;
    // Code 5 meets no condition of init. The frame reports 0 true conditions and goes to the state
    // after it in the table, so this path depends on the order in which the states are listed.
    const Calls calls = invoke(1, 5);
    EXPECT_EQ(calls, (Calls{
                         "inhibited?",
                         kInvoking,
                         "inhibited?",
                         "section: state (init): exit executives",
                         "exec: read code (code 5, index 1)",
                         "transit: init 0",
                         "inhibited?",
                         "section: state (generate): enter executives",
                         // No transition trace, and the index is not written first.
                         "exec: generate enter (code 5, index 1)",
                         kReturning,
                     }));
    EXPECT_EQ(block.state_index, 3);
}

TEST_F(Frame, StateWithoutTransitionsReportsAndEntersTheNextState) {
    SimS_Anim_Active = 0;
    kernel().trace_inhibited = 1;
    // Index 5 is stop's exit block. The next state in the table is stat_write, which is forced and
    // leads back to stop, so the invocation ends at the index it began with. The code stays -1
    // because no block on this path reads it.
    const Calls calls = invoke(5);
    EXPECT_EQ(calls, (Calls{
                         "inhibited?",
                         kInvoking + " | <restricted process; tracing inhibited>",
                         "inhibited?",
                         "transit: stop 0",
                         "inhibited?",
                         "exec: stat_write enter (code -1, index 5)",
                         "inhibited?",
                         "section: transition from state (stat_write) to state (stop)",
                         "print: condition: \"default\"",
                         "inhibited?",
                         "exec: stop enter (code -1, index 4)",
                         kReturning,
                     }));
    EXPECT_EQ(block.state_index, 5);
}

struct ProbeCase {
    const char* name;
    std::int32_t index;
    bool go;
    Calls calls;  // transition reports and executives
    std::int32_t index_after;
    // The test framework finds this through argument-dependent lookup, so a failing case is shown
    // by its name instead of a dump of its contents.
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class WhenNone : public Frame, public ::testing::WithParamInterface<ProbeCase> {};

// The probe's states are wait, work and final. From wait with no true condition the next in the
// table would be work, but wait names final, hence index 2 * 2 + 1 = 5. final names itself, which
// keeps the last state from running past the table. With GO true the named state is not used: work
// runs both its blocks and returns to wait.
TEST_P(WhenNone, GoesOnInTheStateItNames) {
    const ProbeCase& c = GetParam();
    SimE_Debug = 0;
    SimS_Anim_Active = 0;
    struct {
        std::int32_t state_index;
    } probe{c.index};
    SimI_Mod_State_Ptr = &probe;
    steering().probe_go = c.go;
    kernel().calls.clear();
    umts_probe();
    EXPECT_EQ(kernel().calls, c.calls);
    EXPECT_EQ(probe.state_index, c.index_after);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, WhenNone,
    ::testing::Values(
        ProbeCase{"NoneTrueSkipsToNamedState", 1, false, {"transit: wait 0", "exec: final enter"}, 5},
        ProbeCase{"FinalStateStaysFinal", 5, false, {"transit: final 0", "exec: final enter"}, 5},
        ProbeCase{"TakenTransitionIgnoresIt",
                  1,
                  true,
                  {"exec: work enter", "exec: work exit (index 3, umts_probe () [work exit execs])"},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// A forced state runs its enter block, then its exit block, then its
// transition, all in the invocation that entered it.
TEST_F(Frame, ForcedStateRunsItsExitBlockBeforeItsTransition) {
    struct {
        std::int32_t state_index;
    } probe{1};
    SimI_Mod_State_Ptr = &probe;
    steering().probe_go = true;
    kernel().calls.clear();
    umts_probe();
    EXPECT_EQ(kernel().calls, (Calls{
                                  "inhibited?",
                                  "print: invoking process (\"umts_probe\")",
                                  "anim: wait 0 0",
                                  "inhibited?",
                                  "section: state (wait): exit executives",
                                  "section: transition from state (wait) to state (work)",
                                  "print: condition: \"GO\"",
                                  "anim: work 1 1",
                                  "inhibited?",
                                  "section: state (work): enter executives",
                                  "exec: work enter",
                                  "anim: work 1 0",
                                  "inhibited?",
                                  "section: state (work): exit executives",
                                  "exec: work exit (index 3, umts_probe () [work exit execs])",
                                  "section: transition from state (work) to state (wait)",
                                  "print: condition: \"default\"",
                                  "anim: wait 0 1",
                                  "inhibited?",
                                  "section: state (wait): enter executives",
                                  "print: returning from process (\"umts_probe\")",
                              }));
    EXPECT_EQ(probe.state_index, 1);
    EXPECT_EQ(area().depth, 0u);
}

// A definition run without CPCHSIM_PROCESS_MODEL's checks: its only state
// falls through past the end of the table.
namespace lone {
struct Block {
    std::int32_t state_index;
};
struct Context {};
constexpr std::array transitions{
    cpchsim::frame::Transition<Context>{0, [](const Context&) { return false; }, "NEVER", nullptr, ""}};
// The state names no place to go when nothing is true, so the frame takes the next position, 1,
// which a table of one state does not have.
constexpr std::array states{cpchsim::frame::State<Context>{"only", false, nullptr, nullptr, transitions}};
constexpr cpchsim::frame::ModelDefinition<Block, Context> definition{"lone", states, {}};
// Pins the definition as one the check refuses; if it fitted, the test below would no longer
// exercise the fall past the table.
static_assert(!cpchsim::frame::definition_fits(definition));
}  // namespace lone

TEST_F(Frame, UncheckedDefinitionFallingOffTheTableResetsTheIndex) {
    cpchsim::frame::ModelStatics statics{"proc state vars (lone)", {"lone ()", 0}, {"", 0}, {"", 0}, {"", 0}};
    lone::Block lone_block{1};
    SimI_Mod_State_Ptr = &lone_block;
    SimS_Anim_Active = 0;
    kernel().trace_inhibited = 1;

    cpchsim::frame::run_model<lone::definition>(statics);

    const Calls& calls = kernel().calls;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()),
              (Calls{"transit: only 0", "print: returning from process (\"lone\")"}));
    // Index 1 led to state 0 and from there to position 1, beyond the table, where the frame
    // resets the index as it does for a bad starting value.
    EXPECT_EQ(lone_block.state_index, 0);
    // The tag names the exit block although the state has no executives: the text is set whether
    // or not there is code to run.
    EXPECT_STREQ(statics.model_tag.name, "lone () [only exit execs]");
    EXPECT_EQ(area().depth, 0u);
}

// A transition without a condition among several counts as true and is taken
// by the same last-true rule as the others.
namespace mixed {
struct Block {
    std::int32_t state_index;
};
struct Context {};
bool yes(const Context&) { return true; }
bool no(const Context&) { return false; }
using T = cpchsim::frame::Transition<Context>;
using S = cpchsim::frame::State<Context>;
// Positions in the states table below, used as transition targets and, through 2 * position + 1,
// as exit indices. A reordering of the table must be matched here.
enum : int { kPick, kA, kB };

// The three models differ only in pick's transitions. a and b have none of their own and name
// themselves, so neither falls through to the next position. The reference parameter needs an
// object with static storage, which the constexpr arrays at namespace scope have.
template <const auto& Transitions>
constexpr std::array states{S{"pick", false, nullptr, nullptr, Transitions},
                            S{"a", false, nullptr, nullptr, {}, kA}, S{"b", false, nullptr, nullptr, {}, kB}};

// Both count, so the number reported is 2 and the later one, to b, is taken.
constexpr std::array yes_then_none{T{kA, yes, "YES", nullptr, ""}, T{kB, nullptr, "default", nullptr, ""}};
constexpr std::array no_then_none{T{kA, no, "NO", nullptr, ""}, T{kB, nullptr, "default", nullptr, ""}};
// The default stands first and is taken only because the condition after it is false; being
// without a condition gives it no special rank.
constexpr std::array none_then_no{T{kA, nullptr, "default", nullptr, ""}, T{kB, no, "NO", nullptr, ""}};
constexpr cpchsim::frame::ModelDefinition<Block, Context> yes_then_none_model{
    "mixed", states<yes_then_none>, {}};
constexpr cpchsim::frame::ModelDefinition<Block, Context> no_then_none_model{
    "mixed", states<no_then_none>, {}};
constexpr cpchsim::frame::ModelDefinition<Block, Context> none_then_no_model{
    "mixed", states<none_then_no>, {}};
}  // namespace mixed

struct MixedCase {
    const char* name;
    void (*run)(cpchsim::frame::ModelStatics&);
    Calls reports;
    std::int32_t index_after;
    friend void PrintTo(const MixedCase& c, std::ostream* os) { *os << c.name; }
};

class MixedConditions : public Frame, public ::testing::WithParamInterface<MixedCase> {};

TEST_P(MixedConditions, CountTheDefault) {
    cpchsim::frame::ModelStatics statics{"", {"mixed ()", 0}, {"", 0}, {"", 0}, {"", 0}};
    mixed::Block mixed_block{2 * mixed::kPick + 1};
    SimI_Mod_State_Ptr = &mixed_block;
    SimE_Debug = 0;
    SimS_Anim_Active = 0;
    GetParam().run(statics);
    EXPECT_EQ(kernel().calls, GetParam().reports);
    // 5 is b's exit block, 2 * 2 + 1, and 3 is a's, 2 * 1 + 1; the index moves past an enter block
    // even when it has no executives.
    EXPECT_EQ(mixed_block.state_index, GetParam().index_after);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, MixedConditions,
    ::testing::Values(
        MixedCase{"BothHold", cpchsim::frame::run_model<mixed::yes_then_none_model>, {"transit: pick 2"}, 5},
        MixedCase{"OnlyTheLastHolds", cpchsim::frame::run_model<mixed::no_then_none_model>, {}, 5},
        MixedCase{"OnlyTheFirstHolds", cpchsim::frame::run_model<mixed::none_then_no_model>, {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Definitions that would walk outside their table are refused at compile time.
namespace bad {
struct Block {
    std::int32_t state_index;
    std::int32_t value;
};
struct Context {};
bool never(const Context&) { return false; }
using T = cpchsim::frame::Transition<Context>;
using S = cpchsim::frame::State<Context>;
constexpr std::array to_far{T{2, never, "X", nullptr, ""}};
constexpr std::array to_first{T{0, never, "X", nullptr, ""}};
// b names state 0 for the case that nothing holds, so a's target 2, one past the two states, is
// the one reason left to refuse the table.
constexpr std::array far_states{S{"a", false, nullptr, nullptr, to_far},
                                S{"b", false, nullptr, nullptr, {}, 0}};
// a may lead on to b, but b is last and names no state, so with its condition false the next
// position would be 2.
constexpr std::array falls_off{S{"a", false, nullptr, nullptr, {}},
                               S{"b", false, nullptr, nullptr, to_first}};
constexpr std::array named_last{S{"a", false, nullptr, nullptr, {}},
                                S{"b", false, nullptr, nullptr, to_first, 1}};
constexpr std::array state_index_var{cpchsim::frame::Variable{"state_index", 0}};
static_assert(!cpchsim::frame::definition_fits(cpchsim::frame::ModelDefinition<Block, Context>{
    "m", far_states, {}}));
static_assert(!cpchsim::frame::definition_fits(cpchsim::frame::ModelDefinition<Block, Context>{
    "m", falls_off, {}}));
// The accepted counterpart: b again has a conditional transition in last place but names itself,
// which is enough to make the table fit.
static_assert(cpchsim::frame::definition_fits(cpchsim::frame::ModelDefinition<Block, Context>{
    "m", named_last, {}}));
// The same states pass with no variables, so the refusal comes from listing the state index as a
// variable.
static_assert(!cpchsim::frame::definition_fits(cpchsim::frame::ModelDefinition<Block, Context>{
    "m", named_last, state_index_var}));
}  // namespace bad

// ---- Livelock guard ---------------------------------------------------------

TEST_F(Frame, LivelockFiresOnZeroAtEntryAndCarriesOn) {
    // The guard acts when the counter is 0 on entering a state, ahead of the animation and the
    // enter block. If the livelock call returns, the entry goes through and the counter drops to
    // -1.
    SimI_Fsm_Transit_Counter = 0;
    SimE_Debug = 0;
    EXPECT_EQ(invoke(0), (Calls{"livelock", "anim: init 0 1", "exec: init enter (code -1, index 0)"}));
    EXPECT_EQ(SimI_Fsm_Transit_Counter, -1);
    EXPECT_EQ(block.state_index, 1);
}

TEST_F(Frame, CounterOfOneAllowsOneMoreStateEntry) {
    SimI_Fsm_Transit_Counter = 1;
    SimE_Debug = 0;
    SimS_Anim_Active = 0;
    invoke(1, 0);  // one entry: generate
    EXPECT_TRUE(recording::calls_starting("livelock").empty());
    EXPECT_EQ(SimI_Fsm_Transit_Counter, 0);

    // The same counter with two entries: stat_write takes it from 1 to 0, and stop then finds 0
    // and sets off the guard before its own enter block.
    SimI_Fsm_Transit_Counter = 1;
    steering().end_sim = true;
    EXPECT_EQ(invoke(3, 7),
              (Calls{"exec: read code (code 7, index 3)", "exec: stat_write enter (code 7, index 6)",
                     "livelock", "exec: stop enter (code 7, index 4)"}));
    EXPECT_EQ(SimI_Fsm_Transit_Counter, -1);
}

TEST_F(Frame, LivelockThatEndsTheInvocationLeavesTheStackBalanced) {
    SimI_Fsm_Transit_Counter = 0;
    // Here the livelock call throws instead of returning, so the invocation is left by unwinding,
    // and its stack record must come off on that path too.
    kernel().livelock_throws = true;
    block.state_index = 1;
    EXPECT_THROW(umts_source(), recording::InvocationAborted);
    EXPECT_EQ(area().depth, 0u);
    EXPECT_TRUE(recording::calls_starting("exec: generate").empty());
    // These three are the calls made for an unbalanced stack; unwinding must not bring them on.
    EXPECT_TRUE(recording::calls_starting("fstack_size").empty());
    EXPECT_TRUE(recording::calls_starting("error_print").empty());
    EXPECT_TRUE(recording::calls_starting("end_program").empty());
}

// ---- Function-call stack records -------------------------------------------

TEST_F(Frame, ModelTagCountsCallsOfEveryProcess) {
    SimE_Debug = 0;
    SourceBlock other{};
    other.state_index = 0;
    block.state_index = 0;
    // The tag belongs to the model, not to a block, so two processes add to one count. Comparing
    // with the value found here keeps the check independent of earlier invocations.
    const std::uint32_t before = test_models::source_statics().model_tag.call_count;
    SimI_Mod_State_Ptr = &block;
    umts_source();
    SimI_Mod_State_Ptr = &other;
    umts_source();
    EXPECT_EQ(test_models::source_statics().model_tag.call_count, before + 2);
    // A pop lowers the depth but leaves the record's contents, so the last call can still be read
    // from record 0.
    EXPECT_EQ(area().records[0].call_number, before + 2);
}

TEST_F(Frame, ModelRecordIsCurrentWhileExecutivesRun) {
    FstackRecord seen{};
    std::uint32_t depth_seen = 0;
    std::string exit_text;
    // The text is copied as a string because the next block renames the same tag. For generate's
    // enter block the tag pointer is enough: it is the last block of the invocation, so its name
    // is still there afterwards.
    steering().exit_hook = [&] { exit_text = area().slots[0]->tag->name; };
    steering().generate_enter_hook = [&] {
        seen = *area().slots[0];
        depth_seen = area().depth;
    };
    invoke(1, 0);
    EXPECT_EQ(depth_seen, 1u);
    EXPECT_EQ(seen.depth, 1u);
    EXPECT_EQ(seen.tag, &test_models::source_statics().model_tag);
    EXPECT_EQ(exit_text, "umts_source () [init exit execs]");
    EXPECT_STREQ(seen.tag->name, "umts_source () [generate enter execs]");
    EXPECT_EQ(seen.call_number, test_models::source_statics().model_tag.call_count);
    EXPECT_EQ(area().depth, 0u);
}

struct EntryCase {
    const char* name;
    std::function<void()> call;
    const char* tag_text;
};

class EntryRecord : public Frame, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryRecord, PushesItsOwnTagAndPopsOnReturn) {
    void* fresh = nullptr;
    ASSERT_EQ(umts_source_init(&fresh), -1);
    SimI_Mod_State_Ptr = fresh;
    // The init call just made used the same record; without clearing it, what is checked below
    // could be left over from that call.
    area().records[0] = {};
    GetParam().call();
    EXPECT_EQ(area().depth, 0u);
    const FstackRecord& record = area().records[0];
    ASSERT_NE(record.tag, nullptr);
    EXPECT_STREQ(record.tag->name, GetParam().tag_text);
    EXPECT_EQ(record.call_number, record.tag->call_count);
    EXPECT_EQ(record.depth, 1u);
    // The Terminate case sets the pointer to null after releasing the block, which keeps it from
    // being freed a second time here.
    if (SimI_Mod_State_Ptr == fresh) std::free(fresh);
}

INSTANTIATE_TEST_SUITE_P(Frame, EntryRecord,
                         ::testing::Values(EntryCase{"Init",
                                                     [] {
                                                         void* block = nullptr;
                                                         umts_source_init(&block);
                                                         std::free(block);
                                                     },
                                                     "umts_source_init (gen_state_pptr)"},
                                           EntryCase{"Terminate",
                                                     [] {
                                                         umts_source_terminate();
                                                         SimI_Mod_State_Ptr = nullptr;
                                                     },
                                                     "umts_source_terminate (void)"},
                                           EntryCase{"Svar",
                                                     [] {
                                                         void* field = nullptr;
                                                         umts_source_svar(SimI_Mod_State_Ptr, "own_id",
                                                                          &field);
                                                     },
                                                     "umts_source_svar (gen_ptr, var_name, var_p_ptr)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frame, MultipleThreadsUseThePerThreadArea) {
    VosS_Mt_Multiple_Threads = 1;
    std::uint32_t thread_depth = 0;
    // Not 0, so the later check proves that the hook ran and saw an empty single-thread area.
    std::uint32_t single_depth = 99;
    steering().generate_enter_hook = [&] {
        thread_depth = kernel().thread_area.depth;
        single_depth = kernel().single_area.depth;
    };
    invoke(1, 0);
    EXPECT_EQ(thread_depth, 1u);
    EXPECT_EQ(single_depth, 0u);
    EXPECT_EQ(kernel().thread_area.depth, 0u);
}

// Pushes records until depth, then checks the wrap at the deepest one.
void nest(FstackTag& tag, std::uint32_t depth, const std::function<void()>& at_bottom) {
    // The constructor pushes and the destructor pops, so the recursion keeps all its records on
    // the stack while at_bottom runs and takes them off in reverse order as it returns.
    cpchsim::frame::FstackScope scope(tag);
    if (depth > 1) {
        nest(tag, depth - 1, at_bottom);
    } else {
        at_bottom();
    }
}

TEST_F(Frame, DeepNestingWrapsSlotsAndStillUnwindsCleanly) {
    FstackTag tag{"nested ()", 0};
    // There are 1024 slots, and depth d uses slot (d - 1) mod 1024: depth 1030 lands in 5 and 1025
    // in 0, over earlier records, while depth 1024 in slot 1023 is still intact. The stored depth
    // tells which record a slot holds now. The checks run at the bottom because they need the
    // nesting in place.
    nest(tag, 1030, [&] {
        EXPECT_EQ(area().depth, 1030u);
        EXPECT_EQ(area().slots[5], &area().records[5]);
        EXPECT_EQ(area().records[5].depth, 1030u);
        EXPECT_EQ(area().records[0].depth, 1025u);
        EXPECT_EQ(area().records[1023].depth, 1024u);
        EXPECT_EQ(area().records[5].call_number, 1030u);
    });
    EXPECT_EQ(area().depth, 0u);
    EXPECT_EQ(tag.call_count, 1030u);
    EXPECT_TRUE(kernel().calls.empty());
}

struct ImbalanceCase {
    const char* name;
    int change;  // what generate's enter executives do to the depth
    std::string report;
    std::uint32_t depth_after;
};

class UnbalancedStack : public Frame, public ::testing::WithParamInterface<ImbalanceCase> {};

TEST_P(UnbalancedStack, EndsTheProgram) {
    const ImbalanceCase& c = GetParam();
    // The model's own record raises the depth from 3 to 4. One left behind makes 5, and the pop
    // leaves 4; one popped too many makes 3, and the pop leaves 2. A result above the starting 3
    // is reported as a size error, one below it as an abnormal error.
    area().depth = 3;  // records of callers below the model function
    steering().generate_enter_hook = [&] {
        area().depth = static_cast<std::uint32_t>(static_cast<int>(area().depth) + c.change);
    };
    const Calls calls = invoke(1, 0);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{kReturning, c.report, "end_program"}));
    // Popped by subtraction, not set back from the record.
    EXPECT_EQ(area().depth, c.depth_after);
    if (c.change > 0) {
        EXPECT_EQ(kernel().reported_slots, area().slots);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frame, UnbalancedStack,
    ::testing::Values(
        ImbalanceCase{"RecordLeftBehind", +1,
                      "fstack_size: 1 pkg stack size error umts_source () [generate enter execs] 0 4", 4},
        ImbalanceCase{"TooManyPopped", -1, "error_print: 1 pkg stack abnormal error (null) (null)", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Init, diag, terminate, svar --------------------------------------------

TEST_F(Frame, InitRegistersAllocatesAndWritesOnlyTheStateIndex) {
    void* fresh = nullptr;
    EXPECT_EQ(umts_source_init(&fresh), -1);
    EXPECT_EQ(kernel().calls, (Calls{"register: proc state vars (umts_source) " +
                                         std::to_string(sizeof(SourceBlock)) + " Vos_Vnop",
                                     "alloc: 1"}));
    ASSERT_NE(fresh, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(fresh);
    EXPECT_EQ(static_cast<const SourceBlock*>(fresh)->state_index, 0);
    // Fresh memory arrives filled with kFreshByte, so the bytes after the index, padding included,
    // show that init left them alone. Variables are not zeroed, and a model must set them before
    // reading them. The loop presumes that the index takes up the first four bytes.
    for (std::size_t i = sizeof(std::int32_t); i < sizeof(SourceBlock); ++i) {
        EXPECT_EQ(bytes[i], recording::kFreshByte) << "byte " << i;
    }
    EXPECT_EQ(area().depth, 0u);

    // Terminate releases the current block, not one of its own.
    SimI_Mod_State_Ptr = fresh;
    kernel().calls.clear();
    umts_source_terminate();
    EXPECT_EQ(kernel().calls, (Calls{"dealloc"}));
    EXPECT_EQ(kernel().last_dealloc, fresh);
}

TEST_F(Frame, InitRegistersAgainAfterAFailedRegistration) {
    const std::string registering =
        "register: proc state vars (umts_source) " + std::to_string(sizeof(SourceBlock)) + " Vos_Vnop";
    kernel().register_results = {-1};
    int sentinel = 0;
    void* first = &sentinel;
    // A failed registration ends init before the allocation and leaves the caller's pointer as it
    // was. No category is remembered, so the next init tries again; once that has succeeded, the
    // third goes straight to the allocation.
    EXPECT_EQ(umts_source_init(&first), 0);
    EXPECT_EQ(first, &sentinel);  // not written
    EXPECT_EQ(kernel().calls, (Calls{registering}));

    kernel().calls.clear();
    void* second = nullptr;
    EXPECT_EQ(umts_source_init(&second), -1);
    EXPECT_EQ(kernel().calls, (Calls{registering, "alloc: 1"}));

    kernel().calls.clear();
    void* third = nullptr;
    EXPECT_EQ(umts_source_init(&third), -1);
    EXPECT_EQ(kernel().calls, (Calls{"alloc: 1"}));
    EXPECT_EQ(area().depth, 0u);
    std::free(second);
    std::free(third);
}

TEST_F(Frame, InitStoresNullWhenAllocationFails) {
    kernel().alloc_fails = true;
    int sentinel = 0;
    void* fresh = &sentinel;
    EXPECT_EQ(umts_source_init(&fresh), 0);
    // Unlike a failed registration, a failed allocation does overwrite the caller's pointer, with
    // null; the sentinel makes the difference visible.
    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(area().depth, 0u);
}

TEST_F(Frame, DiagDoesNothingAndKeepsNoRecord) {
    const auto& statics = test_models::source_statics();
    const std::array counts{statics.model_tag.call_count, statics.init_tag.call_count,
                            statics.terminate_tag.call_count, statics.svar_tag.call_count};
    umts_source_diag();
    EXPECT_TRUE(kernel().calls.empty());
    // The other entry points leave their tag in record 0 even after popping it, so a null tag
    // shows that nothing was pushed.
    EXPECT_EQ(area().records[0].tag, nullptr);
    EXPECT_EQ(counts, (std::array{statics.model_tag.call_count, statics.init_tag.call_count,
                                  statics.terminate_tag.call_count, statics.svar_tag.call_count}));
}

struct SvarCase {
    const char* label;
    const char* name;
    std::ptrdiff_t offset;  // -1: null expected
};

class Svar : public Frame, public ::testing::WithParamInterface<SvarCase> {};

TEST_P(Svar, FindsExactNamesInTheBlockGiven) {
    SourceBlock given{};
    SimI_Mod_State_Ptr = &block;  // not the block asked about
    // A non-null start makes an unknown name visible: svar has to write null, not merely leave the
    // pointer alone.
    int sentinel = 0;
    void* field = &sentinel;
    umts_source_svar(&given, GetParam().name, &field);
    if (GetParam().offset < 0) {
        EXPECT_EQ(field, nullptr);
    } else {
        EXPECT_EQ(field, reinterpret_cast<char*>(&given) + GetParam().offset);
    }
    EXPECT_EQ(area().depth, 0u);
}

// Lookup is by whole name, with case and a trailing space counting, as the near misses of own_id
// show. The index is not offered by name, and a null name is treated like an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Frame, Svar,
    ::testing::Values(SvarCase{"OwnId", "own_id", offsetof(SourceBlock, own_id)},
                      SvarCase{"LastVariable", "packet_id", offsetof(SourceBlock, packet_id)},
                      SvarCase{"CapitalLetter", "Own_id", -1}, SvarCase{"Prefix", "own_i", -1},
                      SvarCase{"Longer", "own_id ", -1}, SvarCase{"Unknown", "no_such", -1},
                      SvarCase{"StateIndexHasNoName", "state_index", -1}, SvarCase{"Empty", "", -1},
                      SvarCase{"Null", nullptr, -1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
