// Shared pieces of the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cpchsim::bench {

// A fixed table of Exp(1) draws, the same for every loop measured, so that
// the kernel and the bare loop do the same arithmetic per event.
const std::vector<double>& exponential_draws();

// Events per second of the bare loop for that many pending events, measured
// once per program (best of three) and kept.
double bare_events_per_second(std::size_t pending, std::uint64_t events);

// The bare loop itself: a std::priority_queue of (time, sequence) with a
// function-pointer handler that schedules one more event. Returns the
// number of events handled.
std::uint64_t run_bare_hold(std::size_t pending, std::uint64_t events);

// Peak resident memory of this process so far, in MiB.
double peak_memory_mib();

}  // namespace cpchsim::bench
