// Student t quantiles for the intervals of summaries and comparisons, and
// for the store's table of them (the point_measures view reads it).
#pragma once

#include <cstdint>

namespace cpchsim::study {

// Student t quantile for a two-sided interval: t such that P(|T| <= t) =
// confidence with n - 1 degrees of freedom.
double student_t_quantile(double confidence, std::int64_t n);
// The same with nu degrees of freedom, not necessarily whole (Welch).
double student_t_quantile_dof(double confidence, double nu);

}  // namespace cpchsim::study
