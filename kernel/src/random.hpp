// The kernel's random-number engine and the transforms its distributions use.
// Everything here is our own code with a fixed algorithm, so a seed gives the
// same draws with every compiler and standard library.
#pragma once

#include <array>
#include <cstdint>

namespace cpchsim::detail {

// xoshiro256** (Blackman and Vigna's 2018 generator, 256-bit state, period
// 2^256 - 1). The state is the first four outputs of SplitMix64 started at the
// seed, so every 64-bit seed, 0 included, gives a valid, distinct state.
class RandomEngine {
public:
    explicit RandomEngine(std::uint64_t seed);

    std::uint64_t next();
    // (next() >> 11) * 2^-53: a multiple of 2^-53 in [0, 1).
    double uniform01();
    // 1 - uniform01(): in (0, 1], safe to take the logarithm of.
    double uniform_open_low();

private:
    std::array<std::uint64_t, 4> state_{};
};

// Uniform integer in [0, n) for n >= 1, exact: rejection of the top partial
// block of 2^64 so every residue is equally likely.
std::uint64_t draw_below(RandomEngine& engine, std::uint64_t n);

// Exponential by inversion: -mean * ln(U), U in (0, 1].
double draw_exponential(RandomEngine& engine, double mean);

// Standard normal by the Box-Muller transform, one value per pair of
// uniforms: sqrt(-2 ln U1) * cos(2 pi U2), U1 in (0, 1], U2 in [0, 1).
double draw_normal_box_muller(RandomEngine& engine);

// Standard normal by Marsaglia's polar method (no trigonometric call): draw
// x, y uniform in [-1, 1) until 0 < s = x^2 + y^2 < 1, give x sqrt(-2 ln s / s).
double draw_normal_polar(RandomEngine& engine);

// Gamma(shape, scale) by Marsaglia and Tsang (2000) for shape >= 1, with
// Box-Muller normals; for shape < 1, Gamma(shape + 1) * U^(1/shape).
double draw_gamma(RandomEngine& engine, double shape, double scale);

// Poisson: inversion by sequential search below mean 10; for larger means
// Hoermann's transformed rejection with squeeze (PTRS, 1993), which is exact.
double draw_poisson(RandomEngine& engine, double mean);

}  // namespace cpchsim::detail
