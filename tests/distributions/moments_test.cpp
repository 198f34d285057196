// Closed-form means and variances of loaded handles.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;
using dist_test::Report;

// A specification with its exact mean and variance, worked out by hand from the two numbers.
struct MomentCase {
    const char* text;
    double mean;
    double variance;
};

class KnownMoments : public DistTest, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(KnownMoments, AreComputedFromTheNumbers) {
    const MomentCase& c = GetParam();
    DistHandle* handle = oms_dist_load_from_string(c.text);
    ASSERT_NE(handle, nullptr);
    // Drops whatever the load may have reported, so the check below covers the two moment calls
    // alone.
    reports().clear();
    // Installed only for its counter: a count of zero shows that the moments are not estimated by
    // drawing through this source.
    seeded_uniforms(7);

    EXPECT_NEAR(oms_dist_mean_compute(handle), c.mean, 1e-12);
    EXPECT_NEAR(oms_dist_variance_compute(handle), c.variance, 1e-12);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(uniform_calls(), 0);
}

// The cases fix what the numbers mean. The second number of normal and lognormal is the variance
// of the draw itself. Erlang(3,6) has order 3 and mean 6, so its variance is 36/3 = 12. Geometric
// counts the failures before a success: 0.75/0.25 = 3. Uniform_int(1,6) has the discrete variance
// 35/12, not 25/12.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KnownMoments,
    ::testing::Values(MomentCase{"uniform(1,100)", 50.5, 99.0 * 99.0 / 12.0},
                      MomentCase{"poisson(5.0)", 5.0, 5.0}, MomentCase{"exponential(2)", 2.0, 4.0},
                      MomentCase{"constant(3)", 3.0, 0.0}, MomentCase{"normal(0,4)", 0.0, 4.0},
                      MomentCase{"fast_normal(0,4)", 0.0, 4.0}, MomentCase{"chi_square(3)", 3.0, 6.0},
                      MomentCase{"erlang(3,6)", 6.0, 12.0}, MomentCase{"weibull(1,2)", 2.0, 4.0},
                      MomentCase{"weibull(2,1)", std::sqrt(std::numbers::pi) / 2.0,
                                 1.0 - std::numbers::pi / 4.0},
                      MomentCase{"uniform_int(1,6)", 3.5, 35.0 / 12.0},
                      MomentCase{"bernoulli(0.25)", 0.25, 0.1875}, MomentCase{"geometric(0.25)", 3.0, 12.0},
                      MomentCase{"lognormal(2,3)", 2.0, 3.0}, MomentCase{"gamma(2,3)", 6.0, 18.0},
                      MomentCase{"triangular(0,6)", 3.0, 1.5}));

// Every distribution the kernel lists has closed-form moments, and they are
// those of the kernel's own draws: a sample of each, from the kernel's
// engine, lies within a few standard errors of them.
struct SampledCase {
    // Also used as the test's name suffix, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    double first;
    double second;
};

class KernelDistributionMoments : public DistTest, public ::testing::WithParamInterface<SampledCase> {};

TEST_P(KernelDistributionMoments, Match) {
    const SampledCase& c = GetParam();
    // A fixed seed gives the same sample on each run, so the statistical bounds below cannot fail
    // by chance now and then.
    cpchsim::testing::reseed_detached_engine(11);
    DistHandle* handle = oms_dist_load(c.name, c.first, c.second);
    // Without this check a refused request would be sampled as a constant.
    ASSERT_NE(handle->kernel_dist, nullptr);
    const double mean = oms_dist_mean_compute(handle);
    const double variance = oms_dist_variance_compute(handle);
    EXPECT_TRUE(reports().empty());

    constexpr int draws = 200000;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    for (int i = 0; i < draws; ++i) {
        // Sums offsets from the expected mean, which keeps the squares small and loses less to
        // rounding than summing raw values.
        const double x = oms_dist_outcome(handle) - mean;
        sum += x;
        sum_of_squares += x * x;
    }
    const double sample_mean_offset = sum / draws;
    // The mean of the squares is taken about the expected mean; subtracting the squared offset
    // moves it to the sample's own mean.
    const double sample_variance = sum_of_squares / draws - sample_mean_offset * sample_mean_offset;
    // For poisson(5) the bound is 5 times sqrt(5/200000), which is 0.025. For the constant the
    // variance is 0 and so is the bound: its draws must match exactly.
    EXPECT_NEAR(sample_mean_offset, 0.0, 5.0 * std::sqrt(variance / draws)) << c.name;
    // The spread of a sample variance depends on the fourth moment; 3% holds
    // with room for all of these at this sample size.
    EXPECT_NEAR(sample_variance, variance, 0.03 * variance + 1e-12) << c.name;
    oms_dist_destroy(handle);
}

// The order matters: the cover test compares these names with the kernel's list position by
// position. A distribution added to the kernel needs a row at the same place.
const SampledCase sampled_cases[] = {
    {"chi_square", 3.0, 0.0}, {"constant", 2.5, 0.0},    {"exponential", 2.0, 0.0},  {"normal", 1.0, 4.0},
    {"poisson", 5.0, 0.0},    {"uniform", 1.0, 100.0},   {"fast_normal", -1.0, 2.0}, {"erlang", 3.0, 6.0},
    {"weibull", 2.0, 1.5},    {"uniform_int", 1.0, 6.0}, {"bernoulli", 0.25, 0.0},   {"geometric", 0.25, 0.0},
    {"lognormal", 2.0, 1.0},  {"gamma", 2.0, 3.0},       {"triangular", 0.0, 6.0},
};

INSTANTIATE_TEST_SUITE_P(Kernel, KernelDistributionMoments, ::testing::ValuesIn(sampled_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelDistributionMomentsCover, EveryDistributionTheKernelLists) {
    PrgList* names = prg_tfile_name_list_get(PRG_TFILE_TYPE_DISTRIBUTION);
    std::vector<std::string> listed;
    for (int i = 0; i < prg_list_size(names); ++i) {
        // Copies each name into a string, because the list is freed before the comparison.
        listed.emplace_back(static_cast<const char*>(prg_list_access(names, i)));
    }
    prg_list_free(names);
    prg_mem_free(names);
    std::vector<std::string> sampled;
    for (const SampledCase& c : sampled_cases) {
        sampled.emplace_back(c.name);
    }
    // Fails on a missing, extra, repeated or reordered name.
    EXPECT_EQ(sampled, listed);
}

using UnknownMoments = DistTest;

// The expected messages are compared in full, so their wording has to stay exactly what the module
// prints.
const Report unknown_mean = {"prim_sim_message", {"Unknown Distribution: Returning first argument as mean"}};
const Report unknown_variance = {"prim_sim_message",
                                 {"Unknown Distribution: Returning seconds argument as variance"}};

TEST_F(UnknownMoments, OwnSamplersAndFallbacksReturnTheirNumbersWithAMessageEachCall) {
    const std::vector<DistHandle*> handles = {
        oms_dist_load("oms_pareto", 1.25, 2.5),
        oms_dist_load("smoothed pareto", 1.25, 2.5),
        oms_dist_load("no_such_kind_for_moments", 1.25, 2.5),
    };
    for (DistHandle* handle : handles) {
        // Removes the fallback message from loading the unknown kind, and the messages of the
        // handle before.
        reports().clear();
        EXPECT_EQ(oms_dist_mean_compute(handle), 1.25) << handle->name;
        EXPECT_EQ(oms_dist_mean_compute(handle), 1.25) << handle->name;
        EXPECT_EQ(oms_dist_variance_compute(handle), 2.5) << handle->name;
        // Two calls for the mean give two messages: unlike the fallback's message on loading, this
        // one is not limited to the first time.
        EXPECT_EQ(reports(), (std::vector{unknown_mean, unknown_mean, unknown_variance})) << handle->name;
    }
}

TEST_F(UnknownMoments, NameMatchIsExactAndCaseSensitive) {
    DistHandle* handle = oms_dist_load("Uniform", 1.0, 3.0);
    reports().clear();
    // For "uniform" the mean of 1 and 3 would be 2. The capital letter makes the name unknown, so
    // the first number, 1, comes back.
    EXPECT_EQ(oms_dist_mean_compute(handle), 1.0);
    EXPECT_EQ(reports(), std::vector{unknown_mean});
}

}  // namespace
