// The kernel's random-number engine and the transforms its distributions use.
// Everything here is our own code with a fixed algorithm, so a seed gives the
// same draws with every compiler and standard library (the transforms call
// the C library's log, exp, cos, sqrt, pow and lgamma).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpchsim/host.hpp"

namespace cpchsim::detail {

// xoshiro256** 1.0 (256-bit state, period 2^256 - 1). The state is the first
// four outputs of SplitMix64 started at the seed, so every 64-bit seed, 0
// included, gives a valid state of its own.
// Inline, with SplitMix64: the event list draws its random tie keys here.
class RandomEngine {
public:
    explicit RandomEngine(std::uint64_t seed) {
        std::uint64_t counter = seed;
        for (std::uint64_t& word : state_) word = splitmix64(counter);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotate_left(state_[3], 45);
        return result;
    }
    // (next() >> 11) * 2^-53: a multiple of 2^-53 in [0, 1).
    double uniform01() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // 1 - uniform01(): in (0, 1], safe to take the logarithm of.
    double uniform_open_low() { return 1.0 - uniform01(); }

private:
    static std::uint64_t rotate_left(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t splitmix64(std::uint64_t& counter) {
        std::uint64_t z = (counter += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    std::array<std::uint64_t, 4> state_{};

    friend std::uint64_t stream_seed(std::uint64_t, std::uint64_t, std::uint64_t);
};

// The seed of stream `stream` of the process with creation index `process`
// in a run seeded with `run_seed`: each of the three folded in by SplitMix64's
// step, s = mix(mix(mix(run_seed) ^ (process + 1)) ^ (stream + 1)), where
// mix(x) is SplitMix64's output for the counter x (x plus 0x9E3779B97F4A7C15,
// then its finaliser).
inline std::uint64_t stream_seed(std::uint64_t run_seed, std::uint64_t process, std::uint64_t stream) {
    std::uint64_t x = run_seed;
    x = RandomEngine::splitmix64(x);
    x ^= process + 1;
    x = RandomEngine::splitmix64(x);
    x ^= stream + 1;
    return RandomEngine::splitmix64(x);
}

// Uniform integer in [0, n) for n >= 1, exact: draws below the largest
// multiple of n that fits 2^64 are taken modulo n, the rest are redrawn.
std::uint64_t draw_below(RandomEngine& engine, std::uint64_t n);

// Exponential by inversion: -mean * ln(U), U in (0, 1].
double draw_exponential(RandomEngine& engine, double mean);

// Standard normal by the trigonometric two-uniform transform, one value per
// pair: sqrt(-2 ln U1) * cos(2 pi U2), U1 in (0, 1], U2 in [0, 1).
double draw_normal_trig(RandomEngine& engine);

// Standard normal by the polar method (no trigonometric call): draw x, y
// uniform in [-1, 1) until 0 < s = x^2 + y^2 < 1, then x sqrt(-2 ln s / s).
double draw_normal_polar(RandomEngine& engine);

// Gamma(shape, scale). For shape >= 1 the squeeze-and-reject method on a
// cubed normal (d = shape - 1/3, c = 1 / sqrt(9 d); accept d v for
// v = (1 + c z)^3 when U < 1 - 0.0331 z^4 or ln U < z^2/2 + d (1 - v + ln v)),
// with normals from draw_normal_trig. For shape < 1, Gamma(shape + 1) times
// U^(1/shape).
double draw_gamma(RandomEngine& engine, double shape, double scale);

// Poisson by inversion, one uniform per outcome (so that draws at two means
// from one stream stay in step): the least k with U < F(k), the cumulative
// sums F worked out from the mode m = floor(mean) down (F(k - 1) = F(k) -
// P(k), P(k - 1) = P(k) (k / mean)) and up (P(k + 1) = P(k) (mean / (k +
// 1)), F(k + 1) = F(k) + P(k + 1)), starting from P(m) and F(m) as
// poisson_mode() works them out; upwards the search also ends at the first
// k whose P(k) is 0. poisson_outcome_by_search() walks from the mode (about
// 0.8 sqrt(mean) steps); PoissonTable keeps those same sums and finds the
// same k in a few steps whatever the mean. Used up to
// poisson_inversion_limit.
inline constexpr double poisson_inversion_limit = 1.0e6;
struct PoissonMode {
    double probability;  // P(X = m)
    double cumulative;   // P(X <= m)
};
// (Exported, as is PoissonTable, for the kernel's tests to compare them.)
CPCHSIM_HOST_API PoissonMode poisson_mode(double mean);
CPCHSIM_HOST_API double poisson_outcome_by_search(double u, double mean, PoissonMode mode);

// The sums F(k) of one mean, those equal to the one below them left out (the
// least k with U < F(k) is never one of them), and a guide: for each of G
// equal parts of [0, 1), the first sum above the part's start, so that a
// search from there takes about one step.
class CPCHSIM_HOST_API PoissonTable {
public:
    explicit PoissonTable(double mean);
    // The outcome for the uniform u in [0, 1).
    double outcome(double u) const {
        std::size_t i = guide_[static_cast<std::size_t>(u * guide_scale_)];
        while (u >= bounds_[i]) ++i;
        return static_cast<double>(outcomes_[i]);
    }
    std::size_t bytes() const;

private:
    std::vector<double> bounds_;  // the sums, rising; the last one +inf
    std::vector<std::uint32_t> outcomes_;
    std::vector<std::uint32_t> guide_;
    double guide_scale_ = 1.0;  // G, a power of two
};

// The table of the mean, shared by every distribution of that mean while
// one holds it.
std::shared_ptr<const PoissonTable> poisson_table(double mean);

// Poisson by transformed rejection with squeeze (PTRS), for means from 10
// on: exact, about 1.1 pairs of uniforms per draw, its cost independent of
// the mean. Below 10, inversion from 0.
double draw_poisson(RandomEngine& engine, double mean);

}  // namespace cpchsim::detail
