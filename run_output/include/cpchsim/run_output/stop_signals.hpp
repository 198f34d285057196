// SIGINT and SIGTERM while a run is on: the first asks the run to end at the
// current event (its results are then written as for any run, marked
// interrupted); a second one ends the process at once.
#pragma once

#include <cpchsim/host.hpp>

namespace cpchsim::run_output {

class StopOnSignals {
public:
    // Installs the handlers; the previous ones come back on destruction.
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

    // The run a signal stops, or none; a signal that came before is applied now.
    void attach(Simulation* simulation);
    // The first signal received, 0 for none.
    int signal() const;
};

// Ends the process by `signal` with its default action, so that a shell sees
// the command ended by it (status 128 + signal); standard output is flushed first.
[[noreturn]] void end_by_signal(int signal);

}  // namespace cpchsim::run_output
