/*
 * Defines two small process models, umts_source and umts_probe, as constant tables of states and
 * transitions for the frame to run. Their executives do little but append "exec: " entries to the
 * recording kernel's log, so model steps and kernel calls appear there in one order. Conditions
 * depend on the shared steering() object, either directly or through the code that an exit
 * executive copies from it into the context. The macro lines at the end turn each definition into
 * a model, and the two accessors expose the statics that go with them.
 */
#include "test_models.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "recording_kernel.hpp"

namespace test_models {

// One object serves both models. recording::reset() does not touch it, so settings last until a
// test changes them.
Steering& steering() {
    static Steering instance;
    return instance;
}

namespace {

using cpchsim::frame::current_block;

struct SourceContext {
    // The starting value matches none of the code conditions below, which test for 0, 1 and 2.
    int intrpt_code = -1;  // -1 until an exit executive reads it
};

// Shows both the context's code and the block's state index, as in "exec: stop enter (code 2,
// index 2)". It needs a current SourceBlock, so it can run only while the model is being executed.
void log_exec(const std::string& what, const SourceContext& c) {
    recording::kernel().calls.push_back("exec: " + what + " (code " + std::to_string(c.intrpt_code) +
                                        ", index " +
                                        std::to_string(current_block<SourceBlock>().state_index) + ")");
}

void init_enter(SourceContext& c) { log_exec("init enter", c); }
void read_code(SourceContext& c) {
    // The code is copied before the hook runs, so a hook that changes steering().code affects the
    // next read, not this one. Entries logged by the hook follow "read code".
    c.intrpt_code = steering().code;
    log_exec("read code", c);
    if (steering().exit_hook) steering().exit_hook();
}
void generate_enter(SourceContext& c) {
    log_exec("generate enter", c);
    if (steering().generate_enter_hook) steering().generate_enter_hook();
}
void packet_generate_exec(SourceContext& c) { log_exec("ss_packet_generate", c); }
void stop_enter(SourceContext& c) { log_exec("stop enter", c); }
void stat_write_enter(SourceContext& c) { log_exec("stat_write enter", c); }

bool start(const SourceContext& c) { return c.intrpt_code == 0; }
bool stop(const SourceContext& c) { return c.intrpt_code == 2; }
bool packet_generate(const SourceContext& c) { return c.intrpt_code == 1; }
// Ignores the code, so it can hold together with another condition: with code 1 and end_sim set,
// both packet_generate and end_sim are true in generate.
bool end_sim(const SourceContext&) { return steering().end_sim; }

using Transition = cpchsim::frame::Transition<SourceContext>;
using State = cpchsim::frame::State<SourceContext>;
using Variable = cpchsim::frame::Variable;

constexpr std::array init_transitions{
    Transition{kGenerate, start, "START", nullptr, ""},
    Transition{kStop, stop, "DISABLED", nullptr, ""},
};
constexpr std::array generate_transitions{
    Transition{kStop, stop, "STOP", nullptr, ""},
    Transition{kGenerate, packet_generate, "PACKET_GENERATE", packet_generate_exec, "ss_packet_generate();"},
    Transition{kStatWrite, end_sim, "END_SIM", nullptr, ""},
};
constexpr std::array stat_write_transitions{
    Transition{kStop, nullptr, "default", nullptr, ""},
};

constexpr std::array<State, 4> source_states{{
    {"init", false, init_enter, read_code, init_transitions},
    {"generate", false, generate_enter, read_code, generate_transitions},
    {"stop", false, stop_enter, nullptr, {}},
    {"stat_write", true, stat_write_enter, nullptr, stat_write_transitions},
}};

// offsetof ties each name to its field's place in SourceBlock, so reordering the fields needs no
// change here, while renaming one stops the build.
constexpr std::array source_variables{
    Variable{"own_id", offsetof(SourceBlock, own_id)},
    Variable{"prvtime", offsetof(SourceBlock, prvtime)},
    Variable{"packet_id", offsetof(SourceBlock, packet_id)},
};

constexpr cpchsim::frame::ModelDefinition<SourceBlock, SourceContext> source_definition{
    "umts_source", source_states, source_variables};

// umts_probe: wait (unforced) -> work (forced, with an exit block) -> wait;
// with no transition taken, wait and final both go on in final.
struct ProbeBlock {
    std::int32_t state_index;
};
struct ProbeContext {};

void probe_log(const std::string& what) { recording::kernel().calls.push_back("exec: " + what); }
void final_enter(ProbeContext&) { probe_log("final enter"); }
void work_enter(ProbeContext&) { probe_log("work enter"); }
// Logs the state index and the model tag's text that the exit block runs with.
void work_exit(ProbeContext&) {
    probe_log("work exit (index " + std::to_string(current_block<ProbeBlock>().state_index) + ", " +
              probe_statics().model_tag.name + ")");
}
// Reads the steering object at each evaluation, so a test can change the route between
// invocations.
bool probe_go(const ProbeContext&) { return steering().probe_go; }

using ProbeTransition = cpchsim::frame::Transition<ProbeContext>;
using ProbeStateEntry = cpchsim::frame::State<ProbeContext>;

constexpr std::array wait_transitions{ProbeTransition{kWork, probe_go, "GO", nullptr, ""}};
constexpr std::array work_transitions{ProbeTransition{kWait, nullptr, "default", nullptr, ""}};

// The last value names the state to go on in when no transition is taken. With probe_go true, wait
// leads to work, whose default leads back to wait; with it false, wait goes on in final, which
// names itself and has no transitions, so the model stays there.
constexpr std::array<ProbeStateEntry, 3> probe_states{{
    {"wait", false, nullptr, nullptr, wait_transitions, kFinal},
    {"work", true, work_enter, work_exit, work_transitions},
    {"final", false, final_enter, nullptr, {}, kFinal},
}};

constexpr cpchsim::frame::ModelDefinition<ProbeBlock, ProbeContext> probe_definition{
    "umts_probe", probe_states, {}};

}  // namespace
}  // namespace test_models

using test_models::probe_definition;
using test_models::ProbeBlock;
using test_models::ProbeContext;
using test_models::source_definition;
using test_models::SourceBlock;
using test_models::SourceContext;

// Placed at global scope, hence the using declarations above. The accessors must come after these
// lines, because they return the statics objects named after each model.
CPCHSIM_PROCESS_MODEL(umts_source, SourceBlock, SourceContext, source_definition)
CPCHSIM_PROCESS_MODEL(umts_probe, ProbeBlock, ProbeContext, probe_definition)

cpchsim::frame::ModelStatics& test_models::source_statics() { return umts_source_frame_statics; }
cpchsim::frame::ModelStatics& test_models::probe_statics() { return umts_probe_frame_statics; }
