// A process model that ends or breaks off the run in a chosen way at a chosen
// time, so that the command's and a study's handling of broken-off runs and
// failing workers can be seen from outside.
//   action 1: the model asks the kernel to end the simulation (prim_sim_end)
//   action 2: it schedules an event in the past (a model error)
//   action 3: it ends the program through the fatal error path (Vos_End_Program)
//   action 4: nothing; alone in a run, it leaves the run without events
//   action 5: nothing, but its end of the run is slow: it creates the file
//             "run_ender.ending" in the current directory, then takes a minute
//   action 6: the process crashes (abort: a study's worker dies by a signal)
//   action 7: the process hangs (sleeps for ever: a study's timeout ends it)
//   action 8: it schedules itself at the same instant for ever: simulated
//             time stops advancing, and only the kernel's limit ends the run
#include <unistd.h>

#include <cpchsim_kernel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#define RUN_ENDER_API extern "C" __attribute__((visibility("default")))

namespace {

int block_of_every_process = 0;
// The code of action 8's self-interrupts, each of which schedules the next.
constexpr int same_instant = 8;

void act() {
    int action = 0;
    prim_ima_obj_attr_get(prim_id_self(), "action", &action);
    prim_stat_scalar_write("action", action);
    if (action == 1)
        prim_sim_end("Run stopped by the run_ender model.", "As asked by its attribute.", nullptr, nullptr);
    if (action == 2) prim_intrpt_schedule_self(prim_sim_time() - 1.0, 0);
    if (action == 3) Vos_End_Program();
    if (action == 6) std::abort();
    if (action == 7)
        while (true) pause();
    if (action == 8) prim_intrpt_schedule_self(prim_sim_time(), same_instant);
}

}  // namespace

RUN_ENDER_API void run_ender() {
    if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
        double at = 0.0;
        prim_ima_obj_attr_get(prim_id_self(), "at", &at);
        prim_intrpt_schedule_self(at, 0);
    } else if (prim_intrpt_type() == PRIM_INTRPT_SELF && prim_intrpt_code() == same_instant) {
        prim_intrpt_schedule_self(prim_sim_time(), same_instant);
    } else if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
        act();
    } else if (prim_intrpt_type() == PRIM_INTRPT_ENDSIM) {
        int action = 0;
        prim_ima_obj_attr_get(prim_id_self(), "action", &action);
        if (action != 5) return;
        if (std::FILE* mark = std::fopen("run_ender.ending", "w")) std::fclose(mark);
        std::this_thread::sleep_for(std::chrono::minutes(1));
    }
}

RUN_ENDER_API int run_ender_init(void** gen_state_pptr) {
    *gen_state_pptr = &block_of_every_process;
    return -1;
}

RUN_ENDER_API void run_ender_diag() {}
RUN_ENDER_API void run_ender_terminate() {}
RUN_ENDER_API void run_ender_svar(void*, const char*, void** var_p_ptr) { *var_p_ptr = nullptr; }
