// Drawing from a handle: kernel distributions, the constant fallback, the
// module's own samplers.
#include <cmath>
#include <limits>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;

using HandleOutcome = DistTest;

TEST_F(HandleOutcome, KernelHandleDrawsFromItsKernelDistribution) {
    DistHandle* handle = oms_dist_load_from_string("poisson(5.0)");
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->kernel_dist, nullptr);
    EXPECT_STREQ(handle->name, "poisson");
    EXPECT_EQ(handle->first_arg, 5.0);
    EXPECT_EQ(handle->second_arg, 0.0);

    // The module's samplers draw through prim_dist_uniform; a kernel handle
    // must not touch it.
    seeded_uniforms(1);
    constexpr int draws = 4000;
    double sum = 0.0;
    for (int i = 0; i < draws; ++i) {
        const double x = oms_dist_outcome(handle);
        ASSERT_GE(x, 0.0);
        ASSERT_EQ(x, std::floor(x));
        sum += x;
    }
    EXPECT_EQ(uniform_calls(), 0);
    // Five standard errors of a Poisson(5) sample mean.
    EXPECT_NEAR(sum / draws, 5.0, 5.0 * std::sqrt(5.0 / draws));
}

TEST_F(HandleOutcome, ConstantFallbackDrawsItsFirstNumber) {
    DistHandle* handle = oms_dist_load("no_such_kind_for_outcome", 4.5, 9.0);
    ASSERT_NE(handle->kernel_dist, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(oms_dist_outcome(handle), 4.5);
    }
}

TEST_F(HandleOutcome, WithoutEvenAConstantTheHandleDrawsItsFirstNumber) {
    // The kernel refuses a constant at infinity, so the fallback has no
    // kernel distribution behind it.
    const double infinity = std::numeric_limits<double>::infinity();
    DistHandle* handle = oms_dist_load("no_such_kind_at_infinity", infinity, 0.0);
    ASSERT_EQ(handle->kernel_dist, nullptr);
    EXPECT_EQ(oms_dist_outcome(handle), infinity);
    EXPECT_EQ(reports(),
              (std::vector{dist_test::fallback_report("no_such_kind_at_infinity (inf, 0.00)", "inf")}));
    oms_dist_destroy(handle);
}

TEST_F(HandleOutcome, ParetoHandleDrawsFromTheParetoSampler) {
    DistHandle* handle = oms_dist_load_from_string("oms_pareto(1,2)");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->kernel_dist, nullptr);
    EXPECT_EQ(handle->outcome_proc.two_args, &oms_dist_pareto_outcome);
    EXPECT_TRUE(reports().empty());

    // u^(-1/2) x 1 for each scripted draw.
    script_uniforms({0.25, 0.04, 0.5});
    EXPECT_DOUBLE_EQ(oms_dist_outcome(handle), 2.0);
    EXPECT_DOUBLE_EQ(oms_dist_outcome(handle), 5.0);
    EXPECT_DOUBLE_EQ(oms_dist_outcome(handle), std::sqrt(2.0));
}

}  // namespace
