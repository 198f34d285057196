// Closed-form means and variances of loaded handles.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;
using dist_test::Report;

struct MomentCase {
    const char* text;
    double mean;
    double variance;
};

class KnownMoments : public DistTest, public ::testing::WithParamInterface<MomentCase> {};

// The moments must come from the handle's parameters alone. A seeded uniform source is installed,
// so sampling would get its numbers quietly, and the count of zero uniform calls is what rules it
// out.
TEST_P(KnownMoments, AreComputedFromTheNumbers)
{
    const MomentCase& c = GetParam();
    DistHandle* handle = oms_dist_load_from_string(c.text);
    ASSERT_NE(handle, nullptr);
    reports().clear();
    seeded_uniforms(7);

    EXPECT_NEAR(oms_dist_mean_compute(handle), c.mean, 1e-12);
    EXPECT_NEAR(oms_dist_variance_compute(handle), c.variance, 1e-12);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(uniform_calls(), 0);
}

// The numbers show how the arguments are read: normal takes a variance second, and the 6 in
// erlang(3,6) is the mean of the whole sum, so its variance is 6 * 6 / 3 = 12. weibull(1,2) has
// shape 1 and equals an exponential of mean 2, while weibull(2,1) has mean Gamma(1.5) = sqrt(pi)/2
// and variance Gamma(2) - Gamma(1.5)^2 = 1 - pi/4.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KnownMoments,
    ::testing::Values(MomentCase{"uniform(1,100)", 50.5, 99.0 * 99.0 / 12.0},
                      MomentCase{"poisson(5.0)", 5.0, 5.0},
                      MomentCase{"exponential(2)", 2.0, 4.0},
                      MomentCase{"constant(3)", 3.0, 0.0},
                      MomentCase{"normal(0,4)", 0.0, 4.0},
                      MomentCase{"fast_normal(0,4)", 0.0, 4.0},
                      MomentCase{"chi_square(3)", 3.0, 6.0},
                      MomentCase{"erlang(3,6)", 6.0, 12.0},
                      MomentCase{"weibull(1,2)", 2.0, 4.0},
                      MomentCase{"weibull(2,1)", std::sqrt(std::numbers::pi) / 2.0,
                                 1.0 - std::numbers::pi / 4.0}));

using UnknownMoments = DistTest;

const Report unknown_mean = {"prim_sim_message",
                             {"Unknown Distribution: Returning first argument as mean"}};
const Report unknown_variance = {"prim_sim_message",
                                 {"Unknown Distribution: Returning seconds argument as variance"}};

TEST_F(UnknownMoments, OwnSamplersAndFallbacksReturnTheirNumbersWithAMessageEachCall)
{
    const std::vector<DistHandle*> handles = {
        oms_dist_load("oms_pareto", 1.25, 2.5),
        oms_dist_load("smoothed pareto", 1.25, 2.5),
        oms_dist_load("no_such_kind_for_moments", 1.25, 2.5),
    };
    for (DistHandle* handle : handles) {
        reports().clear();
        EXPECT_EQ(oms_dist_mean_compute(handle), 1.25) << handle->name;
        // The mean is asked for twice to show that the message comes again and is not held back
        // after the first call.
        EXPECT_EQ(oms_dist_mean_compute(handle), 1.25) << handle->name;
        EXPECT_EQ(oms_dist_variance_compute(handle), 2.5) << handle->name;
        EXPECT_EQ(reports(), (std::vector{unknown_mean, unknown_mean, unknown_variance}))
            << handle->name;
    }
}

TEST_F(UnknownMoments, NameMatchIsExactAndCaseSensitive)
{
    DistHandle* handle = oms_dist_load("Uniform", 1.0, 3.0);
    reports().clear();
    // The lower-case kind would have mean (1 + 3) / 2 = 2, so a result of 1.0 proves that the
    // capital letter sent the call to the first-argument fallback.
    EXPECT_EQ(oms_dist_mean_compute(handle), 1.0);
    EXPECT_EQ(reports(), std::vector{unknown_mean});
}

}  // namespace
