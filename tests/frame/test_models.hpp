// Two small models for the frame's tests, defined with CPCHSIM_PROCESS_MODEL.
//
// umts_source here has the traffic source's shape: init, generate, stop and
// stat_write (forced), with the source's transitions; its executives log to
// the recording kernel and its conditions follow the steering below.
// umts_probe has a state whose when_none names a state other than the next,
// and a forced state with an exit block.
#pragma once

#include <cstdint>
#include <functional>

#include "cpchsim/frame.hpp"

namespace test_models {

struct SourceBlock {
    std::int32_t state_index;
    std::int32_t own_id;
    double prvtime;
    std::int32_t packet_id;
};

// What the next invocation sees: the interrupt code read by the exit
// executives, and whether END_SIM holds.
struct Steering {
    int code = 0;
    bool end_sim = false;
    std::function<void()> generate_enter_hook;  // runs inside generate's enter executives
    std::function<void()> exit_hook;            // runs inside init's and generate's exit executives
    bool probe_go = false;                      // umts_probe: wait -> work
};

Steering& steering();
cpchsim::frame::ModelStatics& source_statics();
cpchsim::frame::ModelStatics& probe_statics();

enum SourceState { kInit, kGenerate, kStop, kStatWrite };
enum ProbeState { kWait, kWork, kFinal };

}  // namespace test_models

extern "C" {
void umts_source(void);
int umts_source_init(void** gen_state_pptr);
void umts_source_diag(void);
void umts_source_terminate(void);
void umts_source_svar(void* gen_ptr, const char* var_name, void** var_p_ptr);

void umts_probe(void);
int umts_probe_init(void** gen_state_pptr);
}
