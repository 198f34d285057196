// A process model that misbehaves at a chosen simulated time, so that a
// study's handling of a worker that dies or never finishes is seen from
// outside:
//   action 0: nothing (the run completes)
//   action 1: the process crashes (abort: the worker dies by a signal)
//   action 2: the process hangs (sleeps for ever: the study's timeout ends it)
#include <unistd.h>

#include <cstdlib>

#include <cpchsim_kernel.h>

#define MISBEHAVER_API extern "C" __attribute__((visibility("default")))

namespace {

int block_of_every_process = 0;

void act() {
    int action = 0;
    prim_ima_obj_attr_get(prim_id_self(), "action", &action);
    if (action == 1) std::abort();
    if (action == 2)
        while (true) pause();
}

}  // namespace

MISBEHAVER_API void misbehaver() {
    if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
        double at = 0.0;
        prim_ima_obj_attr_get(prim_id_self(), "at", &at);
        prim_intrpt_schedule_self(at, 0);
    } else if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
        act();
    }
}

MISBEHAVER_API int misbehaver_init(void** gen_state_pptr) {
    *gen_state_pptr = &block_of_every_process;
    return -1;
}

MISBEHAVER_API void misbehaver_diag() {}
MISBEHAVER_API void misbehaver_terminate() {}
MISBEHAVER_API void misbehaver_svar(void*, const char*, void** var_p_ptr) { *var_p_ptr = nullptr; }
