// The kernel's named distributions (prim_dist_*) and prim_dist_uniform.
//
// A loaded distribution holds only its name, its parameters and constants
// worked out at load; it belongs to no run, and each outcome draws from the
// current process's stream for that distribution in the run current at that
// moment (the fallback engine outside one).
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "random.hpp"

struct PrimDistribution {
    std::uint32_t magic;
    // Tells this load from every other of the library's life (never 0): a
    // process's draws from it take a stream of their own.
    std::uint64_t serial;
    const struct DistributionKind* kind;
    double first;
    double second;
    // Constants worked out at load (meaning per kind).
    double c1;
    double c2;
    // The Poisson kind's table of its mean (shared with every other load of
    // that mean).
    std::shared_ptr<const cpchsim::detail::PoissonTable> poisson;
};

namespace {

using cpchsim::detail::RandomEngine;

// Checks the parameters and works out the constants; false refuses them.
using PrepareProc = bool (*)(PrimDistribution& dist);
using DrawProc = double (*)(const PrimDistribution& dist, RandomEngine& engine);

}  // namespace

// prepare and draw belong together: what prepare stores in c1 and c2 is what draw reads. The draw
// gets a const distribution, so outcomes leave no state in it.
struct DistributionKind {
    const char* name;
    const char* parameters;
    const char* description;
    PrepareProc prepare;
    DrawProc draw;
};

namespace {

using namespace cpchsim::detail;

// Tested by is_live before a distribution is drawn from or unloaded.
constexpr std::uint32_t live_magic = 0xD157AB1Eu;
constexpr std::uint32_t unloaded_magic = 0xD157DEADu;

// False for NaN as well as for the infinities, so the checks built on it refuse both.
bool finite(double x) { return std::isfinite(x); }
// Integer-valued, negatives included: -3.0 passes, 2.5 does not.
bool whole(double x) { return finite(x) && std::floor(x) == x; }
// Bounds whose width is a finite number.
bool ordered_bounds(double lower, double upper) {
    // The width needs its own test because two finite bounds can be too far apart: -1e308 and
    // 1e308 differ by 2e308, which overflows to infinity.
    return finite(lower) && finite(upper) && lower <= upper && finite(upper - lower);
}

// ---- Parameter checks -----------------------------------------------------
// Parameters a distribution does not use are ignored, whatever their value.

bool positive_first(PrimDistribution& d) { return finite(d.first) && d.first > 0.0; }
bool finite_first(PrimDistribution& d) { return finite(d.first); }
// Zero is allowed here, so a mean of 0 loads.
bool non_negative_first(PrimDistribution& d) { return finite(d.first) && d.first >= 0.0; }

// Stores the standard deviation once, so that draws need no square root: a variance of 9 gives c1
// = 3.
bool mean_and_variance(PrimDistribution& d) {
    if (!finite(d.first) || !finite(d.second) || d.second < 0.0) return false;
    d.c1 = std::sqrt(d.second);
    return true;
}

bool bounds(PrimDistribution& d) { return ordered_bounds(d.first, d.second); }

bool poisson_mean(PrimDistribution& d) {
    if (!non_negative_first(d)) return false;
    if (d.first <= poisson_inversion_limit) d.poisson = poisson_table(d.first);
    return true;
}

bool integer_bounds(PrimDistribution& d) {
    // n = upper - lower + 1 must be exact in a double and fit 64 bits.
    if (!whole(d.first) || !whole(d.second) || !ordered_bounds(d.first, d.second)) return false;
    if (d.second - d.first >= 0x1.0p53) return false;
    // The number of integers in the range, both ends included: bounds 1 and 6 give 6, equal bounds
    // give 1.
    d.c1 = d.second - d.first + 1.0;
    return true;
}

// The second parameter is the mean of the whole sum, not of one stage: order 3 with mean 12 gives
// stages of scale 4.
bool order_and_mean(PrimDistribution& d) {
    if (!whole(d.first) || d.first < 1.0 || !finite(d.second) || d.second < 0.0) return false;
    d.c1 = d.second / d.first;  // the scale of each exponential stage
    return true;
}

// Shared by weibull and gamma, which use both parameters directly and need no constants.
bool shape_and_scale(PrimDistribution& d) {
    return finite(d.first) && d.first > 0.0 && finite(d.second) && d.second >= 0.0;
}

bool probability(PrimDistribution& d) { return finite(d.first) && d.first >= 0.0 && d.first <= 1.0; }

// Zero is refused because log1p(0) is 0, and sample_geometric divides by this constant. log1p
// keeps precision for small p, where 1 - p would round.
bool success_probability(PrimDistribution& d) {
    if (!finite(d.first) || d.first <= 0.0 || d.first > 1.0) return false;
    d.c1 = std::log1p(-d.first);  // -inf for p = 1: every draw is 0
    return true;
}

// Converts the moments of the outcome into those of the normal that is exponentiated. Mean 2 and
// variance 4 give sigma2 = ln 2 = 0.693, so c1 = 0.347 and c2 = 0.833; exp(c1 + sigma2 / 2) is 2
// again.
bool lognormal_moments(PrimDistribution& d) {
    if (!finite(d.first) || d.first <= 0.0 || !finite(d.second) || d.second < 0.0) return false;
    const double sigma2 = std::log1p(d.second / (d.first * d.first));
    // The square of a tiny mean can underflow to 0, making the ratio infinite or NaN; such
    // parameters are refused.
    if (!finite(sigma2)) return false;
    d.c1 = std::log(d.first) - 0.5 * sigma2;  // mu of the underlying normal
    d.c2 = std::sqrt(sigma2);                 // its standard deviation
    return true;
}

// ---- Draws ----------------------------------------------------------------

double sample_chi_square(const PrimDistribution& d, RandomEngine& e) {
    return draw_gamma(e, 0.5 * d.first, 2.0);
}
double sample_constant(const PrimDistribution& d, RandomEngine&) { return d.first; }
double sample_exponential(const PrimDistribution& d, RandomEngine& e) { return draw_exponential(e, d.first); }
double sample_normal(const PrimDistribution& d, RandomEngine& e) {
    return d.first + d.c1 * draw_normal_trig(e);
}
double sample_fast_normal(const PrimDistribution& d, RandomEngine& e) {
    return d.first + d.c1 * draw_normal_polar(e);
}
double sample_poisson(const PrimDistribution& d, RandomEngine& e) {
    if (d.poisson != nullptr) return d.poisson->outcome(e.uniform01());
    return draw_poisson(e, d.first);
}
double sample_uniform(const PrimDistribution& d, RandomEngine& e) {
    return d.first + (d.second - d.first) * e.uniform01();
}
double sample_erlang(const PrimDistribution& d, RandomEngine& e) { return draw_gamma(e, d.first, d.c1); }
double sample_weibull(const PrimDistribution& d, RandomEngine& e) {
    return d.second * std::pow(-std::log(e.uniform_open_low()), 1.0 / d.first);
}
double sample_uniform_int(const PrimDistribution& d, RandomEngine& e) {
    return d.first + static_cast<double>(draw_below(e, static_cast<std::uint64_t>(d.c1)));
}
double sample_bernoulli(const PrimDistribution& d, RandomEngine& e) {
    return e.uniform01() < d.first ? 1.0 : 0.0;
}
double sample_geometric(const PrimDistribution& d, RandomEngine& e) {
    // Inversion: failures before the first success.
    const double u = e.uniform_open_low();
    if (d.first == 1.0) return 0.0;
    return std::floor(std::log(u) / d.c1);
}
double sample_lognormal(const PrimDistribution& d, RandomEngine& e) {
    return std::exp(d.c1 + d.c2 * draw_normal_trig(e));
}
double sample_gamma(const PrimDistribution& d, RandomEngine& e) { return draw_gamma(e, d.first, d.second); }
double sample_triangular(const PrimDistribution& d, RandomEngine& e) {
    // The mean of two uniforms is triangular on [0, 1] with its mode at 1/2.
    const double u = e.uniform01();
    const double v = e.uniform01();
    return d.first + (d.second - d.first) * 0.5 * (u + v);
}

// The order here is the order in which kernel_distributions lists the kinds. Names must stay
// unique, as find_kind returns the first match.
const DistributionKind kinds[] = {
    {"chi_square", "degrees of freedom", "chi-square with k > 0 degrees of freedom", positive_first,
     sample_chi_square},
    {"constant", "value", "always the value", finite_first, sample_constant},
    {"exponential", "mean", "exponential with mean >= 0", non_negative_first, sample_exponential},
    {"normal", "mean, variance", "normal with variance >= 0", mean_and_variance, sample_normal},
    {"poisson", "mean", "Poisson with mean >= 0 (integer outcomes)", poisson_mean, sample_poisson},
    {"uniform", "lower, upper", "continuous uniform in [lower, upper); equal bounds give that value", bounds,
     sample_uniform},
    {"fast_normal", "mean, variance", "normal with variance >= 0 (polar method)", mean_and_variance,
     sample_fast_normal},
    {"erlang", "order, mean", "Erlang of integer order >= 1 with mean >= 0", order_and_mean, sample_erlang},
    {"weibull", "shape, scale", "Weibull with shape > 0 and scale >= 0", shape_and_scale, sample_weibull},
    {"uniform_int", "lower, upper", "integers lower..upper inclusive (integer bounds)", integer_bounds,
     sample_uniform_int},
    {"bernoulli", "probability", "1 with the probability (0..1), else 0", probability, sample_bernoulli},
    {"geometric", "success probability", "failures before the first success, probability in (0, 1]",
     success_probability, sample_geometric},
    {"lognormal", "mean, variance", "lognormal with that mean (> 0) and variance (>= 0) of its own",
     lognormal_moments, sample_lognormal},
    {"gamma", "shape, scale", "gamma with shape > 0 and scale >= 0", shape_and_scale, sample_gamma},
    {"triangular", "lower, upper", "symmetric triangular on [lower, upper], mode at the middle", bounds,
     sample_triangular},
};

// Exact, case-sensitive match. The result points into the static table, so a loaded distribution
// can keep it.
const DistributionKind* find_kind(std::string_view name) {
    for (const DistributionKind& kind : kinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

// Empty until a test sets it, and empty means that the engine is used. It is never destroyed, so
// it can still be read during exit.
std::function<double()>& uniform_source() {
    static auto& source = *new std::function<double()>;
    return source;
}

bool is_live(const PrimDistribution* dist) { return dist != nullptr && dist->magic == live_magic; }

// The outcome of a draw from something that is not a loaded distribution:
// reported, and 0. Out of line, so the draw's own path stays short.
[[gnu::cold, gnu::noinline]] double not_a_distribution(const PrimDistribution* dist) {
    cpchsim::detail::report(cpchsim::MessageKind::Kernel,
                            {fmt::format("prim_dist_outcome: {} is not a loaded distribution; outcome 0",
                                         static_cast<const void*>(dist))});
    return 0.0;
}

}  // namespace

namespace cpchsim {

// Built from the table on the first call and kept for good, so the returned reference stays valid.
const std::vector<DistributionInfo>& kernel_distributions() {
    static const auto& infos = *[] {
        auto* list = new std::vector<DistributionInfo>;
        for (const DistributionKind& kind : kinds)
            list->push_back({kind.name, kind.parameters, kind.description});
        return list;
    }();
    return infos;
}

bool distribution_loads(const std::string& name, double first, double second) {
    const DistributionKind* kind = find_kind(name);
    if (kind == nullptr) return false;
    PrimDistribution candidate{live_magic, 0, kind, first, second, 0.0, 0.0, nullptr};
    return kind->prepare(candidate);
}

namespace testing {
// Affects prim_dist_uniform only, not loaded distributions. An empty function brings the engine
// back.
void set_uniform_source(std::function<double()> source) { uniform_source() = std::move(source); }
}  // namespace testing

}  // namespace cpchsim

namespace cpchsim::detail {

// For callers that bring their own engine: the serial plays no part, unlike in prim_dist_outcome.
double draw_outcome(PrimDistribution* dist, RandomEngine& engine) {
    if (!is_live(dist)) return not_a_distribution(dist);
    return dist->kind->draw(*dist, engine);
}

}  // namespace cpchsim::detail

extern "C" {

PrimDistribution* prim_dist_load(const char* name, double first, double second) {
    if (name == nullptr) return nullptr;
    const DistributionKind* kind = find_kind(name);
    if (kind == nullptr) return nullptr;
    static std::uint64_t loads = 0;
    PrimDistribution candidate{live_magic, ++loads, kind, first, second, 0.0, 0.0, nullptr};
    if (!kind->prepare(candidate)) return nullptr;
    return new PrimDistribution(candidate);
}

double prim_dist_outcome(PrimDistribution* dist) {
    if (!is_live(dist)) [[unlikely]]
        return not_a_distribution(dist);
    // The engine is looked up again for each outcome and not kept, because the current process and
    // run can change between calls.
    return dist->kind->draw(*dist, *cpchsim::detail::current_random_engine(dist->serial));
}

void prim_dist_unload(PrimDistribution* dist) {
    if (dist == nullptr) return;
    if (!is_live(dist)) {
        cpchsim::detail::report(cpchsim::MessageKind::Kernel,
                                {fmt::format("prim_dist_unload: {} is not a loaded distribution; left alone",
                                             static_cast<const void*>(dist))});
        return;
    }
    dist->magic = unloaded_magic;
    delete dist;
}

double prim_dist_uniform(double limit) {
    // The source's value is scaled like the engine's: 0.5 with a limit of 8 gives 4. The limit is
    // not checked, and a negative one flips the sign.
    if (const auto& source = uniform_source()) return source() * limit;
    // Stream 0 belongs to no loaded distribution, so these draws do not shift the sequence of any
    // of them.
    return cpchsim::detail::current_random_engine(0)->uniform01() * limit;
}

}  // extern "C"
