// Shared pieces of the benchmarks: the draws of the hold model, the bare
// event loop it is measured against, and counters of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

namespace cpchsim::bench {

// The delays of the hold model: xoshiro256+ seeded by SplitMix64, u in
// (0, 1] from the top 53 bits plus one, Exp(1) = -log(u), rounded to whole
// nanoseconds.
class HoldDelays {
public:
    explicit HoldDelays(std::uint64_t seed = 12345);
    std::uint64_t next_ns();

private:
    std::uint64_t state_[4];
};

// Events executed by a hold run with that many pending: 10^7, or 2 x 10^6
// from 100000 pending on.
std::uint64_t hold_events(std::size_t pending);

// Instructions executed by this process so far, or -1 when the machine
// offers no hardware counter (then a shortened run under callgrind stands
// in for it).
class InstructionCounter {
public:
    InstructionCounter();
    ~InstructionCounter();
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;
    double read() const;

private:
    int fd_ = -1;
};

// What an event loop cost: wall seconds, and instructions (-1 without a
// counter).
struct LoopCost {
    double seconds = 0.0;
    double instructions = -1.0;
};

// Instructions between two readings, -1 if either failed.
inline double instructions_between(double before, double after) {
    return before >= 0.0 && after >= 0.0 ? after - before : -1.0;
}

// The bare loop: a std::priority_queue of (time, sequence) with a
// function-pointer handler that schedules one more event at now + Exp(1).
// The cost of the loop alone (not the initial schedules).
LoopCost bare_hold_cost(std::size_t pending, std::uint64_t events);

// Sets the counter `name` to instructions / events, or, where the machine
// has no instruction counter (instructions < 0), leaves it out and says
// "NAME: no counter" in the benchmark's label: never a figure of -1.
void set_instructions_per_event(benchmark::State& state, const std::string& name, double instructions,
                                double events);

// Runs `run_a` then `run_b`, three rounds, and keeps the fastest result of
// each (by `seconds_of`): alternated, other work on the machine slows one
// side less than the other.
template <class RunA, class RunB, class SecondsOf>
auto fastest_of_three_alternated(RunA run_a, RunB run_b, SecondsOf seconds_of) {
    auto best_a = run_a();
    auto best_b = run_b();
    for (int round = 1; round < 3; ++round) {
        auto a = run_a();
        auto b = run_b();
        if (seconds_of(a) < seconds_of(best_a)) best_a = std::move(a);
        if (seconds_of(b) < seconds_of(best_b)) best_b = std::move(b);
    }
    return std::pair{std::move(best_a), std::move(best_b)};
}

// Peak resident memory of this process so far, in MiB.
double peak_memory_mib();

}  // namespace cpchsim::bench
