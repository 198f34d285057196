// The module's own samplers, fed with scripted uniform draws.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;

using TwoArgSampler = double (*)(double, double);

double exponential(double mean, double /*unused*/) { return oms_dist_exponential_outcome(mean); }

// The uniforms serve twice: they are the script the sampler reads and, by their number, the exact
// count of draws it must make.
struct FormulaCase {
    const char* label;
    TwoArgSampler sampler;
    double first;
    double second;
    std::vector<double> uniforms;
    double expected;
};

class SamplerFormula : public DistTest, public ::testing::WithParamInterface<FormulaCase> {};

// Worked from the table: Pareto with location 1, shape 2 and u = 0.25 gives 0.25^(-1/2) = 2. The
// smoothed form switches at u = e^-2 = 0.135; u = 0.5 lies in the head and gives -ln(0.5)/2 =
// 0.3466, u = 0.01 lies in the tail and gives 10 * e^-1 = 3.679.
TEST_P(SamplerFormula, GivesTheFormulaValue) {
    const FormulaCase& c = GetParam();
    script_uniforms(c.uniforms);
    EXPECT_NEAR(c.sampler(c.first, c.second), c.expected, 1e-12 * std::abs(c.expected));
    EXPECT_EQ(uniform_calls(), static_cast<int>(c.uniforms.size()));
}

// Expected values worked out independently of the code under test.
INSTANTIATE_TEST_SUITE_P(
    Samplers, SamplerFormula,
    ::testing::Values(
        FormulaCase{"Exponential", exponential, 2.0, 0.0, {0.5}, 1.3862943611198906},
        FormulaCase{"Pareto", oms_dist_pareto_outcome, 1.0, 2.0, {0.25}, 2.0},
        FormulaCase{"ParetoLocation", oms_dist_pareto_outcome, 3.0, 1.0, {0.5}, 6.0},
        FormulaCase{"SmoothedHead", oms_dist_smoothed_pareto_outcome, 1.0, 2.0, {0.5}, 0.34657359027997264},
        FormulaCase{"SmoothedTail", oms_dist_smoothed_pareto_outcome, 1.0, 2.0, {0.01}, 3.6787944117144233},
        FormulaCase{"FirstHead", oms_dist_smoothed_pareto_first_outcome, 1.0, 2.0, {0.5}, 0.4192803192144022},
        FormulaCase{"FirstTail", oms_dist_smoothed_pareto_first_outcome, 1.0, 2.0, {0.1}, 2.384058440442351},
        // u1 = 0.5 then u2 = 0.125: 2 cos(6.2831852/8) sqrt(2 ln 2) + 3.
        FormulaCase{
            "BoxMueller", oms_dist_normal_box_mueller_outcome, 3.0, 2.0, {0.5, 0.125}, 4.6651092446236095},
        // Zero draws are drawn again, each one costing a uniform draw.
        FormulaCase{"ExponentialRedraw", exponential, 2.0, 0.0, {0.0, 0.0, 0.5}, 1.3862943611198906},
        FormulaCase{"ParetoRedraw", oms_dist_pareto_outcome, 1.0, 2.0, {0.0, 0.25}, 2.0},
        FormulaCase{
            "SmoothedRedraw", oms_dist_smoothed_pareto_outcome, 1.0, 2.0, {0.0, 0.01}, 3.6787944117144233},
        FormulaCase{
            "FirstRedraw", oms_dist_smoothed_pareto_first_outcome, 1.0, 2.0, {0.0, 0.1}, 2.384058440442351},
        FormulaCase{"BoxMuellerRedrawsEach",
                    oms_dist_normal_box_mueller_outcome,
                    3.0,
                    2.0,
                    {0.0, 0.5, 0.0, 0.0, 0.125},
                    4.6651092446236095}),
    [](const auto& info) { return std::string(info.param.label); });

using Sampler = DistTest;

TEST_F(Sampler, BoxMuellerUsesTheDecimalConstantNotTwoPi) {
    // sqrt(-2 ln u1) = 1 and u2 = 1/4: cos(6.2831852 / 4) is 2.68e-8, where
    // cos(pi / 2) would be 6e-17.
    script_uniforms({std::exp(-0.5), 0.25});
    const double x = oms_dist_normal_box_mueller_outcome(0.0, 1.0);
    EXPECT_NEAR(x, 2.6794896585028633e-08, 1e-15);
}

TEST_F(Sampler, BoxMuellerWithoutSpreadGivesTheMeanExactly) {
    // An outcome takes two uniforms, so the four values cover both calls; the spread of 0 wipes
    // out the random factor whatever they are.
    script_uniforms({0.3, 0.7, 0.9, 0.1});
    EXPECT_EQ(oms_dist_normal_box_mueller_outcome(1.75, 0.0), 1.75);
    EXPECT_EQ(oms_dist_normal_box_mueller_outcome(-4.0, 0.0), -4.0);
}

TEST_F(Sampler, ExponentialWithMeanZeroIsZero) {
    script_uniforms({0.1, 0.5, 0.999});
    for (int i = 0; i < 3; ++i) {
        // The comparison also accepts -0.0, which a zero mean times a logarithm can give.
        EXPECT_EQ(oms_dist_exponential_outcome(0.0), 0.0);
    }
}

TEST_F(Sampler, ParetoNeverFallsBelowItsLocation) {
    const std::vector<double> grid = {1e-9, 0.01, 0.3, 0.5, 0.9, 0.999999};
    for (const double shape : {0.5, 1.0, 2.5}) {
        // Scripted afresh for each shape, since an outcome uses up one value and u must name the
        // value behind the outcome under test.
        script_uniforms(grid);
        for (const double u : grid) {
            // The factor u^(-1/shape) exceeds 1 for u below 1; the tightest case is u = 0.999999
            // with shape 2.5, only about 4e-7 above 1.
            EXPECT_GE(oms_dist_pareto_outcome(2.0, shape), 2.0) << "u " << u << " shape " << shape;
        }
    }
}

TEST_F(Sampler, SmoothedParetoMeetsAtItsLocationAndExceedsItOnlyInTheTail) {
    const double location = 1.5;
    const double shape = 2.0;
    const double threshold = std::exp(-shape);
    script_uniforms({threshold});
    // At u = e^-2 the head gives -ln(u)/2 = 1 times the location and the tail gives e * e^-1 = 1
    // times it, so either branch must yield 1.5.
    EXPECT_NEAR(oms_dist_smoothed_pareto_outcome(location, shape), location, 1e-12);

    // Two of the values sit a tenth of a percent either side of the threshold, where a switch at a
    // slightly different u would show.
    const std::vector<double> grid = {1e-6, 0.05, threshold * 0.999, threshold * 1.001, 0.5, 0.99};
    script_uniforms(grid);
    for (const double u : grid) {
        const double x = oms_dist_smoothed_pareto_outcome(location, shape);
        EXPECT_EQ(x > location, u < threshold) << "u " << u << " x " << x;
    }
}

TEST_F(Sampler, FirstOutcomeMeetsAtItsLocation) {
    const double location = 0.8;
    const double shape = 3.0;
    // y = ((b - 1) e^b + 1) u / b is 1 here.
    script_uniforms({shape / ((shape - 1.0) * std::exp(shape) + 1.0)});
    EXPECT_NEAR(oms_dist_smoothed_pareto_first_outcome(location, shape), location, 1e-12);
}

struct LognormalCase {
    double mean;
    double variance;
    double mu;
    double sigma;
};

class LognormalParameters : public ::testing::TestWithParam<LognormalCase> {};

TEST_P(LognormalParameters, AreThoseOfTheUnderlyingNormal) {
    const LognormalCase& c = GetParam();
    // Neither start value is an expected result, so an output left unwritten fails, also where 0
    // is expected.
    double mu = -99.0;
    double sigma = -99.0;
    oms_dist_lognormal_parameters_get(c.mean, c.variance, &mu, &sigma);
    EXPECT_NEAR(mu, c.mu, 1e-12);
    EXPECT_NEAR(sigma, c.sigma, 1e-12);
}

// For mean m and variance v, sigma^2 = ln(1 + v/m^2) and mu = ln(m) - sigma^2/2: mean 1 and
// variance e - 1 give sigma 1 and mu -0.5. Those formulas have no value at mean 0, where both
// parameters are expected to be 0.
INSTANTIATE_TEST_SUITE_P(Cases, LognormalParameters,
                         ::testing::Values(LognormalCase{0.0, 5.0, 0.0, 0.0},
                                           LognormalCase{1.0, std::numbers::e - 1.0, -0.5, 1.0},
                                           LognormalCase{4.0, 0.0, std::log(4.0), 0.0}));

TEST(LognormalFromNormal, IsTheExponential) {
    EXPECT_EQ(oms_dist_lognormal_from_normal_outcome(0.0), 1.0);
    EXPECT_DOUBLE_EQ(oms_dist_lognormal_from_normal_outcome(1.0), std::numbers::e);
}

TEST_F(Sampler, LognormalChainHasTheRequestedMoments) {
    // Normal draws with the parameters of a lognormal of mean 2 and variance
    // 1, turned lognormal; the sample mean lies within five standard errors.
    double mu = 0.0;
    double sigma = 0.0;
    oms_dist_lognormal_parameters_get(2.0, 1.0, &mu, &sigma);
    seeded_uniforms(20240601);
    constexpr int draws = 20000;
    double sum = 0.0;
    for (int i = 0; i < draws; ++i) {
        sum += oms_dist_lognormal_from_normal_outcome(oms_dist_normal_box_mueller_outcome(mu, sigma));
    }
    EXPECT_EQ(uniform_calls(), 2 * draws);
    // Variance 1 makes the standard error 1/sqrt(20000), so the band reaches about 0.035 to each
    // side; the fixed seed keeps the result repeatable.
    EXPECT_NEAR(sum / draws, 2.0, 5.0 * 1.0 / std::sqrt(draws));
}

}  // namespace
