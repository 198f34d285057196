/*
 * Turns SIGINT and SIGTERM into an orderly stop while a StopOnSignals object exists. The first
 * signal is recorded and passed to the attached simulation as a stop request; a second one
 * restores the default action and raises itself again, which ends the program. The destructor
 * detaches the simulation before it puts the previous handlers back.
 */
#include <cpchsim/run_output/stop_signals.hpp>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace cpchsim::run_output {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM};

// Shared with the handler, hence plain atomics.
std::atomic<Simulation*> running{nullptr};
volatile std::sig_atomic_t received = 0;
struct sigaction previous[2];

extern "C" void on_stop_signal(int signal) {
    if (received != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    // Recorded before `running` is read, while attach() stores the pointer before it reads
    // `received`, so a signal arriving around attach() still leads to a stop request.
    received = signal;
    if (Simulation* simulation = running.load()) simulation->request_stop();
}

static_assert(std::atomic<Simulation*>::is_always_lock_free);

}  // namespace

StopOnSignals::StopOnSignals() {
    received = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the output being written goes on
    for (int i = 0; i < 2; ++i) sigaction(stop_signals[i], &action, &previous[i]);
}

StopOnSignals::~StopOnSignals() {
    running.store(nullptr);
    for (int i = 0; i < 2; ++i) sigaction(stop_signals[i], &previous[i], nullptr);
}

void StopOnSignals::attach(Simulation* simulation) {
    running.store(simulation);
    if (simulation && received != 0) simulation->request_stop();
}

int StopOnSignals::signal() const { return received; }

void end_by_signal(int signal) {
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    _exit(128 + signal);
}

}  // namespace cpchsim::run_output
