/*
 * Provides the measuring tools of the benchmarks: random hold delays, a bare event loop to compare
 * against, and readings of instructions and peak memory. In the loop, each handled event schedules
 * one new event, so the queue returns to the same size after every step. An instruction count that
 * cannot be had is passed on as a negative number, not as an error.
 */
#include "bench_support.hpp"

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <queue>
#include <vector>

namespace cpchsim::bench {

namespace {

std::uint64_t splitmix64(std::uint64_t& counter) {
    std::uint64_t z = (counter += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63, as a shift by 64 bits is undefined.
std::uint64_t rotate_left(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

HoldDelays::HoldDelays(std::uint64_t seed) {
    // splitmix64() advances seed on each call, so the four words differ and the state cannot be
    // all zero, which the generator could never leave.
    for (std::uint64_t& word : state_) word = splitmix64(seed);
}

std::uint64_t HoldDelays::next_ns() {
    const std::uint64_t result = state_[0] + state_[3];  // xoshiro256+
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate_left(state_[3], 45);
    // Adding 1 to the top 53 bits puts u above 0 and at most 1, so the logarithm is finite. The
    // delays are exponential with a mean of one second: u = 0.5 gives about 693147181 ns.
    const double u = static_cast<double>((result >> 11) + 1) * 0x1.0p-53;
    return static_cast<std::uint64_t>(std::llround(-std::log(u) * 1e9));
}

std::uint64_t hold_events(std::size_t pending) { return pending >= 100000 ? 2'000'000 : 10'000'000; }

namespace {

struct BareEvent {
    std::uint64_t time_ns;
    std::uint64_t sequence;
    void (*handler)(std::uint64_t now_ns);
};

struct Later {
    bool operator()(const BareEvent& a, const BareEvent& b) const {
        // std::priority_queue keeps the largest element on top, so the comparison is reversed to
        // bring out the earliest event. Equal times leave in the order they were scheduled.
        return a.time_ns != b.time_ns ? a.time_ns > b.time_ns : a.sequence > b.sequence;
    }
};

struct BareLoop {
    std::priority_queue<BareEvent, std::vector<BareEvent>, Later> queue;
    std::uint64_t sequence = 0;
    HoldDelays delays;
};

// A handler receives only the time, so hold() finds its loop here. That allows one bare loop at a
// time.
BareLoop* current = nullptr;

void hold(std::uint64_t now_ns) {
    current->queue.push({now_ns + current->delays.next_ns(), current->sequence++, &hold});
}

}  // namespace

LoopCost bare_hold_cost(std::size_t pending, std::uint64_t events) {
    BareLoop loop;
    current = &loop;
    // Filled before the counter and the clock are read, so this is not measured. pending must be
    // at least 1 if events are to be handled, as top() needs a non-empty queue.
    for (std::size_t i = 0; i < pending; ++i) hold(0);
    const InstructionCounter counter;
    const double instructions_before = counter.read();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t handled = 0; handled < events; ++handled) {
        // Copied, because pop() destroys the element that top() refers to.
        const BareEvent event = loop.queue.top();
        loop.queue.pop();
        event.handler(event.time_ns);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double instructions = instructions_between(instructions_before, counter.read());
    current = nullptr;
    return LoopCost{took.count(), instructions};
}

InstructionCounter::InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Counts the calling thread on whichever CPU it runs, starting at once. If the kernel refuses,
    // fd_ is negative and read() returns -1.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

InstructionCounter::~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
}

double InstructionCounter::read() const {
    std::uint64_t count = 0;
    if (fd_ < 0 || ::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return -1.0;
    return static_cast<double>(count);
}

double peak_memory_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void set_instructions_per_event(benchmark::State& state, const std::string& name, double instructions,
                                double events) {
    if (instructions >= 0.0) {
        state.counters[name] = instructions / events;
        return;
    }
    state.SetLabel(name + ": no counter");
}

}  // namespace cpchsim::bench
