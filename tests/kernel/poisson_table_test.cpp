// The Poisson table gives, for every uniform, the outcome of the search from
// the mode it replaces, bit for bit: over many means, at the uniforms where
// the search's outcome changes (found by bisection over the doubles, each
// with the one just below it), at both ends of [0, 1), and at uniforms off
// the engine's grid of multiples of 2^-53.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "random.hpp"

namespace {

using cpchsim::detail::poisson_mode;
using cpchsim::detail::poisson_outcome_by_search;
using cpchsim::detail::PoissonTable;

double search(double u, double mean) { return poisson_outcome_by_search(u, mean, poisson_mode(mean)); }

// The least double u in [0, 1) whose outcome is at least k (1.0 if none):
// the search's outcome rises with u, and so do the bits of doubles >= 0.
double least_u_reaching(double k, double mean) {
    std::uint64_t low = 0;  // outcome below k at low - 1 (or low is 0)
    std::uint64_t high = std::bit_cast<std::uint64_t>(1.0);
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (search(std::bit_cast<double>(middle), mean) >= k) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return std::bit_cast<double>(low);
}

void expect_same(const PoissonTable& table, double u, double mean) {
    ASSERT_EQ(table.outcome(u), search(u, mean)) << "mean " << mean << ", u " << u;
}

class PoissonTableMatchesTheSearch : public ::testing::TestWithParam<double> {};

TEST_P(PoissonTableMatchesTheSearch, AtEveryStepAndBothEnds) {
    const double mean = GetParam();
    const PoissonTable table(mean);
    const double spread = std::sqrt(mean) + 1.0;
    // Steps within 12 standard deviations (every one up to a few hundred,
    // evenly apart beyond, every one next to the mode), and a few far out in
    // either tail, where the sums have rounded away from the true ones.
    std::vector<double> steps;
    const double stride = std::max(1.0, std::floor(24.0 * spread / 300.0));
    for (double k = std::max(1.0, std::floor(mean - 12.0 * spread)); k <= mean + 12.0 * spread; k += stride)
        steps.push_back(k);
    for (double k = std::max(1.0, std::floor(mean) - 5.0); k <= mean + 5.0; k += 1.0) steps.push_back(k);
    for (double k : {mean - 40.0 * spread, mean - 20.0 * spread, mean + 20.0 * spread, mean + 40.0 * spread})
        if (k >= 1.0) steps.push_back(std::floor(k));
    for (double k : steps) {
        const double u = least_u_reaching(k, mean);
        if (u >= 1.0) continue;
        expect_same(table, u, mean);
        if (u > 0.0) expect_same(table, std::nextafter(u, 0.0), mean);
    }
    for (double u : {0.0, 0x1.0p-53, 0x1.0p-1074, 0.5, 1.0 - 0x1.0p-53, std::nextafter(1.0, 0.0)})
        expect_same(table, u, mean);
    // On the engine's grid and off it.
    cpchsim::detail::RandomEngine engine(static_cast<std::uint64_t>(mean * 1000.0) + 1);
    for (int i = 0; i < 20000; ++i) {
        expect_same(table, engine.uniform01(), mean);
        expect_same(table,
                    std::bit_cast<double>(engine.next() >> 12 | std::bit_cast<std::uint64_t>(1.0)) - 1.0,
                    mean);
    }
}

INSTANTIATE_TEST_SUITE_P(Means, PoissonTableMatchesTheSearch,
                         ::testing::Values(0.0, 1e-300, 1e-9, 0.25, 1.0, 3.5, 9.999, 10.0, 12.0, 48.0, 100.5,
                                           777.0, 12288.0, 65536.3, 1.0e6));

}  // namespace
