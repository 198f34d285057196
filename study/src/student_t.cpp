/*
 * Finds the two-sided Student t quantile, the t with P(|T| <= t) equal to the confidence, by
 * inverting the distribution numerically. The probability comes from the regularised incomplete
 * beta function, itself a continued fraction, and bisection searches for the t that gives it.
 * Nothing is kept between calls.
 */
#include <cpchsim/study/student_t.hpp>

#include <cmath>
#include <limits>

namespace cpchsim::study {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Continued fraction of the regularised incomplete beta function (modified
// Lentz), for the Student t distribution below.
double beta_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    constexpr double epsilon = 1e-15;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    // A denominator near zero is replaced by tiny, so that the reciprocal stays finite.
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 10000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < epsilon) break;
    }
    return h;
}

double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    // The fraction converges fast only below this bound; above it the symmetry I_x(a, b) = 1 -
    // I_(1-x)(b, a) is used.
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

// P(|T| <= t) with nu degrees of freedom.
double two_sided_t(double t, double nu) { return 1.0 - incomplete_beta(nu / 2.0, 0.5, nu / (nu + t * t)); }

}  // namespace

double student_t_quantile(double confidence, std::int64_t n) {
    if (n < 2) return not_a_number;
    return student_t_quantile_dof(confidence, static_cast<double>(n - 1));
}

double student_t_quantile_dof(double confidence, double nu) {
    // The negated comparisons also turn NaN arguments away.
    if (!(nu > 0.0) || !std::isfinite(nu) || !(confidence > 0.0 && confidence < 1.0)) return not_a_number;
    double low = 0.0;
    // Doubled until it bounds the quantile: for confidence 0.95 and nu = 1 it stops at 16, the
    // quantile being about 12.706.
    double high = 1.0;
    while (two_sided_t(high, nu) < confidence) high *= 2.0;
    // The tolerance is relative to high, so large quantiles end the loop too.
    for (int i = 0; i < 200 && high - low > 1e-13 * high; ++i) {
        const double mid = 0.5 * (low + high);
        if (two_sided_t(mid, nu) < confidence)
            low = mid;
        else
            high = mid;
    }
    return 0.5 * (low + high);
}

}  // namespace cpchsim::study
