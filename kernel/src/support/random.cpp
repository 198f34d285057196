// The random-number engine, its seeding, and the transforms from uniform
// draws to the kernel's distributions.
#include "random.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "internal.hpp"

namespace cpchsim::detail {
namespace {

// Below this mean, sequential inversion from 0 is cheaper than the
// rejection method.
constexpr double poisson_rejection_from = 10.0;

// Takes one uniform and adds terms P(k) from k = 0 until their sum passes it. With mean 2 and u =
// 0.5 the sums run 0.135, 0.406, 0.677, so the result is 2. A mean of 0 starts at a sum of 1 and
// returns 0 at once.
double poisson_by_inversion(RandomEngine& engine, double mean) {
    const double u = engine.uniform01();
    double k = 0.0;
    double p = std::exp(-mean);
    double cumulative = p;
    // The sums can stop a hair short of 1; stop once the terms vanish.
    while (u >= cumulative && !(p == 0.0 && k > mean)) {
        k += 1.0;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

double poisson_by_ptrs(RandomEngine& engine, double mean) {
    const double sqrt_mean = std::sqrt(mean);
    const double log_mean = std::log(mean);
    // The mean must not be small: from 10 up, b is at least about 8.9, which keeps both divisors
    // below and the value of a positive.
    const double b = 0.931 + 2.53 * sqrt_mean;
    const double a = -0.059 + 0.02483 * b;
    const double inverse_alpha = 1.1239 + 1.1328 / (b - 3.4);
    const double v_r = 0.9277 - 3.6224 / (b - 2.0);
    for (;;) {
        const double u = engine.uniform01() - 0.5;
        const double v = engine.uniform01();
        const double us = 0.5 - std::fabs(u);
        const double k = std::floor((2.0 * a / us + b) * u + mean + 0.43);
        if (us >= 0.07 && v <= v_r) return k;
        // When u is exactly -0.5, us is 0 and k becomes minus infinity; the k < 0 test discards it
        // before lgamma is reached.
        if (k < 0.0 || (us < 0.013 && v > us)) continue;
        if (std::log(v) + std::log(inverse_alpha) - std::log(a / (us * us) + b) <=
            -mean + k * log_mean - std::lgamma(k + 1.0))
            return k;
    }
}

}  // namespace

std::uint64_t draw_below(RandomEngine& engine, std::uint64_t n) {
    // 2^64 mod n: the draws below it would favour the small residues.
    const std::uint64_t reject_below = (0 - n) % n;
    for (;;) {
        const std::uint64_t x = engine.next();
        // The accepted values number a multiple of n. For n = 3 only x = 0 is redrawn; for a power
        // of two nothing is.
        if (x >= reject_below) return x % n;
    }
}

double draw_exponential(RandomEngine& engine, double mean) {
    return -mean * std::log(engine.uniform_open_low());
}

double draw_normal_trig(RandomEngine& engine) {
    // The radius takes its uniform before the angle does. Both draws in one expression would leave
    // their order to the compiler, and a seed could then give other values.
    const double radius = std::sqrt(-2.0 * std::log(engine.uniform_open_low()));
    return radius * std::cos(2.0 * std::numbers::pi * engine.uniform01());
}

double draw_normal_polar(RandomEngine& engine) {
    for (;;) {
        const double x = 2.0 * engine.uniform01() - 1.0;
        const double y = 2.0 * engine.uniform01() - 1.0;
        const double s = x * x + y * y;
        // Points outside the unit circle are redrawn, so the number of uniforms used varies per
        // call; s = 0 is refused because it would divide by zero.
        if (s > 0.0 && s < 1.0) return x * std::sqrt(-2.0 * std::log(s) / s);
    }
}

double draw_gamma(RandomEngine& engine, double shape, double scale) {
    if (shape < 1.0) {
        const double boost = std::pow(engine.uniform_open_low(), 1.0 / shape);
        // The recursion goes one level deep, since shape + 1 is at least 1. The scale is applied
        // in that inner call, not here.
        return draw_gamma(engine, shape + 1.0, scale) * boost;
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double z = draw_normal_trig(engine);
        const double root = 1.0 + c * z;
        // A root of 0 or less would put a non-positive v into the logarithm below. At shape 1, c
        // is about 0.408, so this drops z below about -2.45.
        if (root <= 0.0) continue;
        const double v = root * root * root;
        const double u = engine.uniform_open_low();
        const double z2 = z * z;
        // This cheap test accepts most candidates without computing either logarithm of the exact
        // test that follows.
        if (u < 1.0 - 0.0331 * z2 * z2) return d * v * scale;
        if (std::log(u) < 0.5 * z2 + d * (1.0 - v + std::log(v))) return d * v * scale;
    }
}

PoissonMode poisson_mode(double mean) {
    // Without this case, mode * log(mean) would be 0 times minus infinity, which is NaN.
    if (mean == 0.0) return {1.0, 1.0};
    const double mode = std::floor(mean);
    const double at_mode = std::exp(-mean + mode * std::log(mean) - std::lgamma(mode + 1.0));
    // F(m): the terms below the mode, from the mode down, until they no
    // longer count.
    double cumulative = 0.0;
    double p = at_mode;
    for (double k = mode; k >= 0.0; k -= 1.0) {
        cumulative += p;
        // At k = 0 this makes p 0, which ends the loop. For mean 2.5 the terms are 0.257, 0.205
        // and 0.082, giving F(2) = 0.544.
        p *= k / mean;
        if (p < cumulative * 0x1.0p-60) break;
    }
    return {at_mode, cumulative};
}

double poisson_outcome_by_search(double u, double mean, PoissonMode mode) {
    double k = std::floor(mean);
    double p = mode.probability;
    double cumulative = mode.cumulative;
    if (u < cumulative) {
        // Down while U < F(k - 1) = F(k) - P(k).
        while (k > 0.0 && u < cumulative - p) {
            // The order matters: p is subtracted while it is still P(k), then scaled with the old
            // k, and only then does k fall. For mean 2.5 and u = 0.2, the sum drops from 0.544 to
            // 0.287 and the result is 1.
            cumulative -= p;
            p *= k / mean;
            k -= 1.0;
        }
        return k;
    }
    // Up until U < F(k). The sum can stop a hair short of 1; stop once the
    // terms vanish.
    while (u >= cumulative && !(p == 0.0 && k > mean)) {
        k += 1.0;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

// Repeats the arithmetic of poisson_outcome_by_search() step for step, so that rounding falls the
// same way and both give the same k for a given u. Changing one means changing the other.
PoissonTable::PoissonTable(double mean) {
    const PoissonMode mode = poisson_mode(mean);
    const double m = std::floor(mean);
    // Down from the mode: each sum is kept for the least k that has it.
    // Below a sum of 0 or less no U is less; once P(k) is 0 the sums stay.
    std::vector<std::pair<double, double>> below;  // (F(k), k), k falling
    double k = m;
    double p = mode.probability;
    double cumulative = mode.cumulative;
    below.emplace_back(cumulative, k);
    while (k > 0.0 && cumulative > 0.0 && p != 0.0) {
        cumulative -= p;
        p *= k / mean;
        k -= 1.0;
        if (cumulative == below.back().first) {
            below.back().second = k;
        } else {
            below.emplace_back(cumulative, k);
        }
    }
    if (cumulative > 0.0 && k > 0.0) below.back().second = 0.0;  // P(k) is 0: the same sum down to 0
    // The sums were gathered falling, so they are read backwards to make bounds_ rise. Sums that
    // rounding took to 0 or below are dropped.
    for (std::size_t i = below.size(); i-- > 0;) {
        if (below[i].first <= 0.0) continue;
        bounds_.push_back(below[i].first);
        outcomes_.push_back(static_cast<std::uint32_t>(below[i].second));
    }
    // Up from the mode to the first k whose P(k) is 0, where every U ends.
    k = m;
    p = mode.probability;
    cumulative = mode.cumulative;
    for (;;) {
        k += 1.0;
        p *= mean / k;
        cumulative += p;
        if (p == 0.0) break;
        if (bounds_.empty() || cumulative != bounds_.back()) {
            bounds_.push_back(cumulative);
            outcomes_.push_back(static_cast<std::uint32_t>(k));
        }
    }
    // The infinite bound stops the unchecked loops here and in outcome() when u is at or above the
    // last finite sum.
    bounds_.push_back(std::numeric_limits<double>::infinity());
    outcomes_.push_back(static_cast<std::uint32_t>(k));

    // With a power of two, u * guide_scale_ is exact, so the truncated index is the part that
    // holds u. Five sums give 8 parts, and u = 0.3 falls in part 2, starting at 0.25.
    const std::size_t parts = std::bit_ceil(bounds_.size());
    guide_scale_ = static_cast<double>(parts);
    guide_.resize(parts);
    // i is carried from part to part because the starts rise, so one pass over bounds_ fills the
    // whole guide.
    std::uint32_t i = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        const double start = static_cast<double>(part) / guide_scale_;
        while (bounds_[i] <= start) ++i;
        guide_[part] = i;
    }
}

std::size_t PoissonTable::bytes() const {
    return sizeof(*this) + bounds_.capacity() * sizeof(double) +
           (outcomes_.capacity() + guide_.capacity()) * sizeof(std::uint32_t);
}

// The map holds weak pointers, so a table dies with its last holder. Keys are the mean's bits,
// which gives 0.0 and -0.0 separate entries. The lock is held while a table is built, so
// concurrent callers for one mean share a single build.
std::shared_ptr<const PoissonTable> poisson_table(double mean) {
    static std::mutex& guard = *new std::mutex;
    static auto& tables = *new std::map<std::uint64_t, std::weak_ptr<const PoissonTable>>;
    const std::lock_guard lock(guard);
    std::weak_ptr<const PoissonTable>& kept = tables[std::bit_cast<std::uint64_t>(mean)];
    std::shared_ptr<const PoissonTable> table = kept.lock();
    if (table == nullptr) {
        std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
        table = std::make_shared<const PoissonTable>(mean);
        // The entry is looked up again because the erase above also removes this mean's own
        // expired entry, leaving kept dangling.
        tables[std::bit_cast<std::uint64_t>(mean)] = table;
    }
    return table;
}

// sample_poisson() comes here only when it has no table, that is for means above
// poisson_inversion_limit.
double draw_poisson(RandomEngine& engine, double mean) {
    if (mean < poisson_rejection_from) return poisson_by_inversion(engine, mean);
    return poisson_by_ptrs(engine, mean);
}

void RandomEngineDeleter::operator()(RandomEngine* engine) const { delete engine; }

RandomEnginePtr make_random_engine(std::uint64_t seed) { return RandomEnginePtr(new RandomEngine(seed)); }

// One engine shared by all callers, started from seed 0 and never deleted; each draw advances it
// for everyone.
RandomEngine* fallback_random_engine() {
    static RandomEngine& engine = *new RandomEngine(0);
    return &engine;
}

}  // namespace cpchsim::detail

namespace cpchsim {

RandomStream::RandomStream(std::uint64_t seed) : engine_(new detail::RandomEngine(seed)) {}
RandomStream::~RandomStream() { delete engine_; }
double RandomStream::uniform01() { return engine_->uniform01(); }
// n must be at least 1, as draw_below() takes a remainder by it.
std::uint64_t RandomStream::below(std::uint64_t n) { return detail::draw_below(*engine_, n); }

}  // namespace cpchsim

namespace cpchsim::testing {

// Overwrites the shared engine in place, so pointers already obtained from
// fallback_random_engine() stay valid and continue from the new seed.
void reseed_detached_engine(std::uint64_t seed) {
    *detail::fallback_random_engine() = detail::RandomEngine(seed);
}

std::uint64_t random_stream_seed(std::uint64_t run_seed, std::uint64_t process, std::uint64_t stream) {
    return detail::stream_seed(run_seed, process, stream);
}

}  // namespace cpchsim::testing
