// The kernel's random engine and named distributions: moments, refused
// parameters, reproducibility, the uniform-source hook and golden sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"
#include "detached_sink_recorder.hpp"
#include "probe_fixture.hpp"

namespace {

using ::testing::HasSubstr;

// Serves both as the open bound of a MomentCase and as a parameter that loading must refuse.
constexpr double inf = std::numeric_limits<double>::infinity();
// Comparisons such as nan <= 0 are false, so a range check written that way would let it through;
// the refusal cases pass it for that reason.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Loads a distribution for the length of a scope.
class Loaded {
public:
    // A refused load leaves dist_ null. Callers that need a distribution check get() first, and
    // the destructor then passes null to prim_dist_unload.
    Loaded(const char* name, double a, double b) : dist_(prim_dist_load(name, a, b)) {}
    ~Loaded() { prim_dist_unload(dist_); }
    // A copy would hold the same pointer and unload it a second time.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    PrimDistribution* get() const { return dist_; }

private:
    PrimDistribution* dist_;
};

// mean and variance are the exact values for the parameters a and b, whose meaning depends on the
// distribution. A variance of 0 selects exact comparison instead of a tolerance.
struct MomentCase {
    const char* label;
    const char* name;
    double a, b;
    double mean, variance;
    double lower = -inf, upper = inf;  // every outcome within, inclusive
    bool integers = false;
};

class DistributionMoments : public ::testing::TestWithParam<MomentCase> {};

// Draws a large sample, takes its moments in a second pass about the sample mean, and accepts a
// deviation of up to five standard errors. The fixed seed makes the outcome repeatable, so a case
// does not fail by chance on one run and pass on the next.
TEST_P(DistributionMoments, MeanAndVariance) {
    const MomentCase& c = GetParam();
    Loaded dist(c.name, c.a, c.b);
    ASSERT_NE(dist.get(), nullptr);
    cpchsim::testing::reseed_detached_engine(20240611);

    const int n = 100000;
    // The draws are kept because the central moments need the mean, which is known only after the
    // first pass.
    std::vector<double> draws(n);
    double sum = 0.0;
    for (double& x : draws) {
        x = prim_dist_outcome(dist.get());
        sum += x;
    }
    const double mean = sum / n;
    double m2 = 0.0;
    double m4 = 0.0;
    for (double x : draws) {
        const double d = x - mean;
        m2 += d * d;
        m4 += d * d * d * d;
        // The bounds also catch a NaN where they are infinite, since NaN >= -inf is false. ASSERT
        // stops at the first bad draw instead of reporting thousands.
        ASSERT_GE(x, c.lower);
        ASSERT_LE(x, c.upper);
        if (c.integers) {
            ASSERT_EQ(x, std::floor(x));
        }
    }
    m2 /= n;
    m4 /= n;
    // m2 is the mean squared deviation over n; scaling by n / (n - 1) gives the unbiased sample
    // variance.
    const double variance = m2 * n / (n - 1);
    // Without spread both standard errors would be 0. These cases have small whole numbers as
    // their mean, so the sum and the mean come out exact and can be compared for equality.
    if (c.variance == 0.0) {
        EXPECT_EQ(mean, c.mean);
        EXPECT_EQ(variance, 0.0);
        return;
    }
    // Standard errors of the sample mean and of the sample variance (the
    // latter from the sample's own fourth central moment).
    const double mean_error = std::sqrt(c.variance / n);
    // For a normal of variance 4 the fourth moment is near 48, so this is about sqrt((48 - 16) /
    // 100000) = 0.018 and the variance may be off by about 0.09. The mean's error is sqrt(4 /
    // 100000) = 0.0063, a tolerance of about 0.03.
    const double variance_error = std::sqrt((m4 - m2 * m2) / n);
    EXPECT_NEAR(mean, c.mean, 5 * mean_error);
    EXPECT_NEAR(variance, c.variance, 5 * variance_error);
}

const double pi = std::numbers::pi;

// The expected moments show how the parameters are read. Normal and lognormal take a mean and a
// variance. Erlang takes an order and a mean, so (3, 6) has variance 36 / 3 = 12. Gamma takes
// shape and scale: (0.5, 2) has mean 1 and variance 0.5 * 4 = 2. Geometric counts the failures
// before a success: 0.25 gives mean 0.75 / 0.25 = 3 and variance 0.75 / 0.0625 = 12. The labels
// become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Kernel, DistributionMoments,
    ::testing::Values(MomentCase{"ChiSquareThree", "chi_square", 3, 0, 3, 6, 0},
                      MomentCase{"ChiSquareOne", "chi_square", 1, 0, 1, 2, 0},  // gamma shape below 1
                      MomentCase{"Constant", "constant", 3, 0, 3, 0, 3, 3},
                      MomentCase{"Exponential", "exponential", 2, 0, 2, 4, 0},
                      MomentCase{"Normal", "normal", 1, 4, 1, 4},
                      MomentCase{"NormalWithoutSpread", "normal", 1, 0, 1, 0, 1, 1},
                      MomentCase{"FastNormal", "fast_normal", -1, 9, -1, 9},
                      MomentCase{"PoissonZero", "poisson", 0, 0, 0, 0, 0, 0, true},
                      MomentCase{"PoissonSmall", "poisson", 3.5, 0, 3.5, 3.5, 0, inf, true},
                      MomentCase{"PoissonAtTheSwitch", "poisson", 10, 0, 10, 10, 0, inf, true},
                      MomentCase{"PoissonLarge", "poisson", 40, 0, 40, 40, 0, inf, true},
                      MomentCase{"PoissonHuge", "poisson", 5000, 0, 5000, 5000, 0, inf, true},
                      MomentCase{"Uniform", "uniform", 1, 100, 50.5, 99.0 * 99.0 / 12.0, 1, 100},
                      MomentCase{"UniformEqualBounds", "uniform", 2, 2, 2, 0, 2, 2},
                      MomentCase{"Erlang", "erlang", 3, 6, 6, 12, 0},
                      MomentCase{"WeibullExponentialCase", "weibull", 1, 2, 2, 4, 0},
                      MomentCase{"WeibullRayleighCase", "weibull", 2, 1, std::sqrt(pi) / 2, 1 - pi / 4, 0},
                      MomentCase{"UniformInt", "uniform_int", 1, 6, 3.5, 35.0 / 12.0, 1, 6, true},
                      MomentCase{"UniformIntOneValue", "uniform_int", -4, -4, -4, 0, -4, -4, true},
                      MomentCase{"Bernoulli", "bernoulli", 0.3, 0, 0.3, 0.21, 0, 1, true},
                      MomentCase{"Geometric", "geometric", 0.25, 0, 3, 12, 0, inf, true},
                      MomentCase{"GeometricCertain", "geometric", 1, 0, 0, 0, 0, 0, true},
                      MomentCase{"Lognormal", "lognormal", 2, 1, 2, 1, 0},
                      MomentCase{"GammaSmallShape", "gamma", 0.5, 2, 1, 2, 0},
                      MomentCase{"Gamma", "gamma", 4, 0.5, 2, 1, 0},
                      MomentCase{"Triangular", "triangular", 0, 6, 3, 1.5, 0, 6}),
    [](const auto& info) { return std::string(info.param.label); });

// The names are listed by hand and not read from the table of cases, so the list and the table
// have to be changed together. The test fails when the kernel offers a distribution that the list
// lacks.
TEST(DistributionMomentsCover, EveryKernelDistributionHasAMomentCase) {
    std::set<std::string> covered;
    for (const char* name :
         {"chi_square", "constant", "exponential", "normal", "fast_normal", "poisson", "uniform", "erlang",
          "weibull", "uniform_int", "bernoulli", "geometric", "lognormal", "gamma", "triangular"})
        covered.insert(name);
    for (const auto& info : cpchsim::kernel_distributions())
        EXPECT_TRUE(covered.contains(info.name)) << info.name << " has no moment case";
}

struct RefusedCase {
    const char* label;
    const char* name;
    double a, b;
};

class DistributionRefusal : public ::testing::TestWithParam<RefusedCase> {};

// Loads directly instead of through Loaded, as a refusal leaves nothing to unload.
TEST_P(DistributionRefusal, GivesNull) {
    const RefusedCase& c = GetParam();
    EXPECT_EQ(prim_dist_load(c.name, c.a, c.b), nullptr);
}

// In UniformWidthOverflows both bounds are finite, but their difference of 2e308 is beyond the
// largest double, about 1.8e308. Other cases sit just past values accepted above: a Poisson mean
// of 0, equal uniform bounds and a geometric probability of 1 all load.
INSTANTIATE_TEST_SUITE_P(Parameters, DistributionRefusal,
                         ::testing::Values(RefusedCase{"UnknownName", "pareto", 1, 2},
                                           RefusedCase{"NullName", nullptr, 1, 2},
                                           RefusedCase{"NameIsCaseSensitive", "Uniform", 1, 2},
                                           RefusedCase{"ChiSquareZero", "chi_square", 0, 0},
                                           RefusedCase{"ConstantInfinite", "constant", inf, 0},
                                           RefusedCase{"ExponentialNegativeMean", "exponential", -1, 0},
                                           RefusedCase{"ExponentialNotANumber", "exponential", nan, 0},
                                           RefusedCase{"NormalNegativeVariance", "normal", 0, -1},
                                           RefusedCase{"NormalInfiniteVariance", "normal", 0, inf},
                                           RefusedCase{"FastNormalNotANumberMean", "fast_normal", nan, 1},
                                           RefusedCase{"PoissonNegativeMean", "poisson", -0.5, 0},
                                           RefusedCase{"UniformLowerAboveUpper", "uniform", 2, 1},
                                           RefusedCase{"UniformWidthOverflows", "uniform", -1e308, 1e308},
                                           RefusedCase{"UniformInfiniteBound", "uniform", -inf, 0},
                                           RefusedCase{"ErlangZeroOrder", "erlang", 0, 1},
                                           RefusedCase{"ErlangFractionalOrder", "erlang", 2.5, 1},
                                           RefusedCase{"ErlangNegativeMean", "erlang", 2, -1},
                                           RefusedCase{"WeibullZeroShape", "weibull", 0, 1},
                                           RefusedCase{"WeibullNegativeScale", "weibull", 1, -1},
                                           RefusedCase{"UniformIntFractionalBound", "uniform_int", 1.5, 3},
                                           RefusedCase{"UniformIntLowerAboveUpper", "uniform_int", 3, 1},
                                           RefusedCase{"BernoulliAboveOne", "bernoulli", 1.5, 0},
                                           RefusedCase{"GeometricZero", "geometric", 0, 0},
                                           RefusedCase{"GeometricNegative", "geometric", -0.1, 0},
                                           RefusedCase{"LognormalZeroMean", "lognormal", 0, 1},
                                           RefusedCase{"LognormalNegativeVariance", "lognormal", 1, -1},
                                           RefusedCase{"GammaNegativeShape", "gamma", -1, 1},
                                           RefusedCase{"TriangularLowerAboveUpper", "triangular", 1, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// NaN and a negative number are values that would be refused where they count, so a load that
// succeeds shows that the second parameter was not examined.
TEST(DistributionLoad, UnusedSecondParameterIsIgnored) {
    Loaded poisson("poisson", 5, nan);
    EXPECT_NE(poisson.get(), nullptr);
    Loaded exponential("exponential", 2, -7);
    EXPECT_NE(exponential.get(), nullptr);
}

TEST(DistributionOutcome, OfNothingLoadedIsZeroWithANotice) {
    // Must be in place before the call below, since there is no run here to take the notice; its
    // destructor puts back an empty sink.
    DetachedSinkRecorder sink;
    EXPECT_EQ(prim_dist_outcome(nullptr), 0.0);
    EXPECT_THAT(sink.text(), HasSubstr("prim_dist_outcome"));
    // There is no result to check: the call has only to return.
    prim_dist_unload(nullptr);
}

// Takes n unit draws in order from whatever source is current, which moves that source on. Tests
// that compare sequences therefore reseed right before calling it.
std::vector<double> uniform_draws(int n) {
    std::vector<double> draws;
    for (int i = 0; i < n; ++i) draws.push_back(prim_dist_uniform(1.0));
    return draws;
}

TEST(RandomEngine, SameSeedSameSequenceOtherSeedOtherSequence) {
    cpchsim::testing::reseed_detached_engine(7);
    const std::vector<double> first = uniform_draws(64);
    cpchsim::testing::reseed_detached_engine(7);
    EXPECT_EQ(uniform_draws(64), first);
    cpchsim::testing::reseed_detached_engine(8);
    // Compares whole sequences, so the seeds need to differ in just one of the 64 draws.
    EXPECT_NE(uniform_draws(64), first);
    for (double u : first) {
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        // Scaling by a power of two with ldexp is exact, so u times 2^53 is whole only if u itself
        // is a multiple of 2^-53; for example 0.5 becomes 2^52.
        EXPECT_EQ(std::ldexp(u, 53), std::floor(std::ldexp(u, 53)));  // 53-bit grid
    }
}

TEST(RandomEngine, UniformDrawScalesWithTheLimit) {
    cpchsim::testing::reseed_detached_engine(3);
    const std::vector<double> unit = uniform_draws(8);
    cpchsim::testing::reseed_detached_engine(3);
    // Multiplying by 8 changes only the exponent, so exact equality holds. The draws line up only
    // if a call consumes one engine draw whatever its limit.
    for (double u : unit) EXPECT_EQ(prim_dist_uniform(8.0), 8.0 * u);
}

TEST(UniformSource, ReplacesTheUniformDrawsOnlyUntilRestored) {
    cpchsim::testing::reseed_detached_engine(5);
    const std::vector<double> engine_draws = uniform_draws(4);
    // Bounds of 0 and 1 make an outcome equal to the engine's unit draw, so it can be compared
    // with engine_draws directly.
    Loaded uniform("uniform", 0, 1);

    cpchsim::testing::reseed_detached_engine(5);
    std::vector<double> values = {0.25, 0.5, 0.999};
    std::size_t next = 0;
    // The source refers to the local values and next, so it has to be taken out again before the
    // test ends.
    cpchsim::testing::set_uniform_source([&] { return values[next++ % values.size()]; });
    // The source supplies the unit draw and the limit still scales it: 0.25 * 8 = 2, then 0.5 * 1,
    // then 0.999 * 2.
    EXPECT_EQ(prim_dist_uniform(8.0), 2.0);
    EXPECT_EQ(prim_dist_uniform(1.0), 0.5);
    EXPECT_EQ(prim_dist_uniform(2.0), 1.998);
    // Loaded distributions keep drawing from the engine, untouched so far.
    EXPECT_EQ(prim_dist_outcome(uniform.get()), engine_draws[0]);
    cpchsim::testing::set_uniform_source({});
    // The second engine draw, not the fifth: the three draws from the replaced source left the
    // engine where it was, and only the loaded distribution advanced it.
    EXPECT_EQ(prim_dist_uniform(1.0), engine_draws[1]);
}

using RandomEngineInARun = ProbeRun;

TEST_F(RandomEngineInARun, SeedDecidesTheDrawsAndLoadedDistributionsUseTheProcesssStream) {
    // Loaded outside any run, drawn inside: the draws follow each run's seed.
    // The process's first distribution (prim_dist_uniform counts as one)
    // takes its stream 1.
    Loaded uniform("uniform", 0, 1);
    // Performs one complete run with a single process and returns its six draws. The callback
    // fills draws through a reference while run() executes, and drop() clears the run away so that
    // the next call can build another.
    auto draws_of_run = [&](std::uint64_t seed, bool through_distribution) {
        std::vector<double> draws;
        config.seed = seed;
        add("drawer", at_begin([&](probe::Block&) {
                for (int i = 0; i < 6; ++i)
                    draws.push_back(through_distribution ? prim_dist_outcome(uniform.get())
                                                         : prim_dist_uniform(1.0));
            }));
        run();
        drop();
        return draws;
    };
    const std::vector<double> first = draws_of_run(11, false);
    EXPECT_EQ(draws_of_run(11, false), first);
    // The two paths agree because in either run the one distribution used is the first the process
    // draws from, hence stream 1, and both are uniform on 0 to 1.
    EXPECT_EQ(draws_of_run(11, true), first);
    EXPECT_NE(draws_of_run(12, false), first);
    // A stream follows the same engine rule as the detached one, from the
    // stream's seed.
    cpchsim::testing::reseed_detached_engine(cpchsim::testing::random_stream_seed(11, 0, 1));
    // The process added first is process 0, so its draws can be replayed outside a run from run
    // seed 11, process 0, stream 1.
    EXPECT_EQ(uniform_draws(6), first);
}

// Each distribution a process draws from has a stream of its own, numbered in
// the order of the process's first draws; each process has its own streams.
TEST_F(RandomEngineInARun, EachProcessDrawsEachDistributionFromItsOwnStream) {
    Loaded first_drawn("uniform", 0, 1);
    // The range 0 to 2 tells this distribution from the other. Halving its outcomes is exact and
    // gives back the unit draws that replay produces.
    Loaded second_drawn("uniform", 0, 2);
    std::vector<double> a_first, a_second, b_first;
    config.seed = 5;
    add("a", at_begin([&](probe::Block&) {
            // The draws alternate between the two distributions, so a stream shared by them would
            // split its sequence between the two vectors and match neither replay.
            for (int i = 0; i < 3; ++i) {
                a_first.push_back(prim_dist_outcome(first_drawn.get()));
                a_second.push_back(prim_dist_outcome(second_drawn.get()) / 2.0);
            }
        }));
    add("b", at_begin([&](probe::Block&) {
            // Process b draws from second_drawn alone. It is a's second distribution but b's
            // first, which tells numbering by a process's own draws from numbering by load order.
            for (int i = 0; i < 3; ++i) b_first.push_back(prim_dist_outcome(second_drawn.get()) / 2.0);
        }));
    run();
    // Rebuilds the first three unit draws of one stream of the run with seed 5 on the detached
    // engine.
    const auto replay = [](std::uint64_t process, std::uint64_t stream) {
        cpchsim::testing::reseed_detached_engine(cpchsim::testing::random_stream_seed(5, process, stream));
        return uniform_draws(3);
    };
    EXPECT_EQ(a_first, replay(0, 1));
    EXPECT_EQ(a_second, replay(0, 2));
    // Stream 1 and not 2, because numbering starts afresh in each process.
    EXPECT_EQ(b_first, replay(1, 1));
}

// The random-stream rule as the kernel's header documents it, worked out here
// apart from the kernel.
namespace documented {

// SplitMix64's output for the counter x.
std::uint64_t mix(std::uint64_t x) {
    // Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on.
    std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The numbers go in one after another with a mix between, so process and stream are not
// interchangeable. Process 0 with stream 1 gives mix(mix(mix(run_seed) ^ 1) ^ 2).
std::uint64_t stream_seed(std::uint64_t run_seed, std::uint64_t process, std::uint64_t stream) {
    return mix(mix(mix(run_seed) ^ (process + 1)) ^ (stream + 1));
}

// The first uniform draw of xoshiro256** 1.0 whose state is the first four
// outputs of SplitMix64 started at the seed.
double first_uniform(std::uint64_t seed) {
    std::uint64_t state[4];
    // mix adds the increment once itself, so i = 0 gives the generator's first output and i times
    // the increment moves the counter on to the later ones.
    for (int i = 0; i < 4; ++i) state[i] = mix(seed + static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    const std::uint64_t x = state[1] * 5;
    // The shifts by 7 and 57 together rotate x left by 7 bits. The state is not advanced, as only
    // the first output is wanted.
    const std::uint64_t output = ((x << 7) | (x >> 57)) * 9;
    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The largest
    // result is 1 - 2^-53, so 1 is never reached.
    return static_cast<double>(output >> 11) * 0x1.0p-53;
}

}  // namespace documented

// Stream seeds and first draws of a run of seed 1, from the documented rule:
// process 0's first and second distributions, and process 1's first.
struct StreamCase {
    std::uint64_t process, stream;
    std::uint64_t seed;
    double first_draw;
};
// Written out as constants so that a change made alike in the rule above and in the kernel would
// still be noticed.
constexpr StreamCase seed_1_streams[] = {{0, 1, 0x449356e76b1ec655ull, 0.5627094383052433},
                                         {0, 2, 0x7553c6a0f87f81beull, 0.6258864739760067},
                                         {1, 1, 0xe930af93af0daf48ull, 0.18467176030437182}};

// Two distributions of one process, and one distribution drawn by two
// processes, draw from streams of their own, whose seeds and first draws are
// the documented rule's.
TEST_F(RandomEngineInARun, StreamsHaveTheDocumentedSeedsAndFirstDraws) {
    for (const auto& c : seed_1_streams) {
        // Ties three things together: the rule worked out here, the written constants and the
        // kernel's own seed function. The first draw is worked out from the constant seed, so it
        // does not depend on the seed check passing.
        EXPECT_EQ(documented::stream_seed(1, c.process, c.stream), c.seed) << c.process << ", " << c.stream;
        EXPECT_EQ(documented::first_uniform(c.seed), c.first_draw) << c.process << ", " << c.stream;
        EXPECT_EQ(cpchsim::testing::random_stream_seed(1, c.process, c.stream), c.seed);
    }
    Loaded first("uniform", 0, 1);
    Loaded second("uniform", 0, 2);
    std::vector<double> a_first, a_second, b_second;
    // Has to be the run seed that the constants were worked out for.
    config.seed = 1;
    add("a", at_begin([&](probe::Block&) {
            a_first.push_back(prim_dist_outcome(first.get()));
            a_second.push_back(prim_dist_outcome(second.get()) / 2.0);
        }));
    add("b", at_begin([&](probe::Block&) { b_second.push_back(prim_dist_outcome(second.get()) / 2.0); }));
    run();
    // Stops here if the callback did not run, before the vectors are indexed.
    ASSERT_EQ(a_first.size(), 1u);
    EXPECT_EQ(a_first[0], seed_1_streams[0].first_draw);
    EXPECT_EQ(a_second[0], seed_1_streams[1].first_draw);
    EXPECT_EQ(b_second[0], seed_1_streams[2].first_draw);
    // A set drops duplicates, so a size of 3 means that no two of the streams began with the same
    // draw.
    EXPECT_EQ((std::set<double>{a_first[0], a_second[0], b_second[0]}).size(), 3u);
}

// Golden sequences: each line of the file is a distribution, its two
// parameters and the first eight outcomes from the detached engine reseeded
// with golden_seed. Run with CPCHSIM_WRITE_GOLDEN=1 to rewrite the outcomes
// (after a deliberate change of algorithm) from the lines' parameters.
constexpr std::uint64_t golden_seed = 20240601;
// The number of outcomes a line of the file must hold; changing it means rewriting the file.
constexpr int golden_draws = 8;

// __FILE__ is the source path as given to the compiler, so the file sits beside this source and a
// rewrite changes it in place. A relative path is resolved against the test's working directory.
std::filesystem::path golden_file() {
    return std::filesystem::path(__FILE__).parent_path() / "distribution_golden.txt";
}

struct GoldenLine {
    std::string name;
    double a = 0, b = 0;
    std::vector<double> outcomes;
};

// A file that cannot be opened gives an empty list, which the test reports. Blank lines and lines
// starting with '#' are skipped, among them the heading that write_golden puts first.
std::vector<GoldenLine> read_golden() {
    std::vector<GoldenLine> lines;
    std::ifstream in(golden_file());
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream fields(text);
        GoldenLine line;
        fields >> line.name >> line.a >> line.b;
        // Reads until no further number can be extracted, so a short or damaged line yields fewer
        // outcomes and is caught by the size check in the test.
        for (double x; fields >> x;) line.outcomes.push_back(x);
        lines.push_back(line);
    }
    return lines;
}

// Gives an empty vector when the parameters are refused, which the test reports as "did not load".
std::vector<double> golden_outcomes(const GoldenLine& line) {
    Loaded dist(line.name.c_str(), line.a, line.b);
    std::vector<double> outcomes;
    if (dist.get() == nullptr) return outcomes;
    // Reseeding for each line keeps the sequences independent, so lines can be added, removed or
    // reordered without changing the others' outcomes.
    cpchsim::testing::reseed_detached_engine(golden_seed);
    for (int i = 0; i < golden_draws; ++i) outcomes.push_back(prim_dist_outcome(dist.get()));
    return outcomes;
}

void write_golden(const std::vector<GoldenLine>& lines) {
    // Opening truncates the file, so the lines must have been read beforehand. Comments other than
    // the heading are not carried over.
    std::ofstream out(golden_file());
    out << "# name first second, then the first " << golden_draws << " outcomes with the engine seeded "
        << golden_seed << "\n";
    for (const GoldenLine& line : lines) {
        char buffer[64];
        // Seventeen significant digits are enough to read back the identical double, which the
        // exact comparison needs. A number takes at most 24 characters, so two and a space fit in
        // the buffer.
        std::snprintf(buffer, sizeof buffer, "%.17g %.17g", line.a, line.b);
        out << line.name << ' ' << buffer;
        for (double x : golden_outcomes(line)) {
            std::snprintf(buffer, sizeof buffer, "%.17g", x);
            out << ' ' << buffer;
        }
        out << '\n';
    }
}

TEST(GoldenSequences, EveryDistributionDrawsItsCheckedInSequence) {
    const std::vector<GoldenLine> lines = read_golden();
    ASSERT_FALSE(lines.empty()) << "cannot read " << golden_file();
    // Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites the
    // file.
    if (std::getenv("CPCHSIM_WRITE_GOLDEN") != nullptr) {
        write_golden(lines);
        // Ends the test as skipped and not as passed, since a rewriting run has compared nothing.
        GTEST_SKIP() << "rewrote " << golden_file();
    }
    std::set<std::string> seen;
    for (const GoldenLine& line : lines) {
        seen.insert(line.name);
        // Both sizes are checked before the loop, which indexes the two vectors up to
        // golden_draws.
        ASSERT_EQ(line.outcomes.size(), static_cast<std::size_t>(golden_draws)) << line.name;
        const std::vector<double> drawn = golden_outcomes(line);
        ASSERT_EQ(drawn.size(), line.outcomes.size()) << line.name << " did not load";
        for (int i = 0; i < golden_draws; ++i)
            EXPECT_EQ(drawn[i], line.outcomes[i])
                << line.name << "(" << line.a << ", " << line.b << ") outcome " << i;
    }
    // Asks the kernel for its own list, so a newly added distribution fails here until the file
    // has a line for it.
    for (const auto& info : cpchsim::kernel_distributions())
        EXPECT_TRUE(seen.contains(info.name)) << info.name << " has no golden sequence";
}

}  // namespace
