#include "bench_support.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <queue>

namespace cpchsim::bench {

const std::vector<double>& exponential_draws() {
    static const std::vector<double> draws = [] {
        // splitmix64, then inversion: -ln(1 - u).
        std::vector<double> table(1u << 16);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (double& draw : table) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
            draw = -std::log1p(-u);
        }
        return table;
    }();
    return draws;
}

namespace {

struct BareEvent {
    double time;
    std::uint64_t sequence;
    void (*handler)(double now);
};

struct Later {
    bool operator()(const BareEvent& a, const BareEvent& b) const {
        return a.time != b.time ? a.time > b.time : a.sequence > b.sequence;
    }
};

struct BareLoop {
    std::priority_queue<BareEvent, std::vector<BareEvent>, Later> queue;
    std::uint64_t sequence = 0;
    std::size_t next_draw = 0;
};

BareLoop* current = nullptr;

double next_draw() {
    const auto& draws = exponential_draws();
    const double draw = draws[current->next_draw];
    current->next_draw = (current->next_draw + 1) & (draws.size() - 1);
    return draw;
}

void hold(double now) { current->queue.push({now + next_draw(), current->sequence++, &hold}); }

}  // namespace

std::uint64_t run_bare_hold(std::size_t pending, std::uint64_t events) {
    BareLoop loop;
    current = &loop;
    for (std::size_t i = 0; i < pending; ++i) hold(0.0);
    std::uint64_t handled = 0;
    while (handled < events && !loop.queue.empty()) {
        const BareEvent event = loop.queue.top();
        loop.queue.pop();
        event.handler(event.time);
        ++handled;
    }
    current = nullptr;
    return handled;
}

double bare_events_per_second(std::size_t pending, std::uint64_t events) {
    static std::map<std::pair<std::size_t, std::uint64_t>, double> measured;
    auto& rate = measured[{pending, events}];
    if (rate > 0.0) return rate;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t handled = run_bare_hold(pending, events);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rate = std::max(rate, static_cast<double>(handled) / took.count());
    }
    return rate;
}

double peak_memory_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace cpchsim::bench
