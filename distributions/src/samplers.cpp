// The module's own samplers, drawing from the kernel's uniform numbers.
#include <cmath>

#include "dist_internal.hpp"

using namespace cpchsim::dist;

// Turns uniform draws into exponential, Pareto, smoothed Pareto and normal outcomes, and converts
// a lognormal's mean and variance into the parameters of its underlying normal. Each sampler takes
// its uniforms from unit_uniform_draw, which never returns 0, so the logarithms and negative
// powers stay finite. The normal sampler uses up two uniforms per outcome, the others one.
extern "C" OMS_DIST_API double oms_dist_exponential_outcome(double mean) {
    const double u = unit_uniform_draw();
    return std::log(u) * (-mean);
}

extern "C" OMS_DIST_API double oms_dist_pareto_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    return std::pow(u, -1.0 / shape) * location;
}

extern "C" OMS_DIST_API double oms_dist_smoothed_pareto_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    // The branches meet at u = exp(-shape), where both give location: the head yields shape *
    // location / shape, the tail e * location / e.
    if (u >= std::exp(-1.0 * shape)) {
        return (std::log(u) * -1.0 * location) / shape;  // exponential head
    }
    return std::pow(u, -1.0 / shape) * (std::exp(-1.0) * location);  // Pareto tail
}

extern "C" OMS_DIST_API double oms_dist_smoothed_pareto_first_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    const double y = ((shape - 1.0) * std::exp(shape) + 1.0) * u / shape;
    // Both branches give location at y = 1; above it the outcome falls towards 0 as u nears 1.
    if (y >= 1.0) {
        return std::log(((shape * y - 1.0) * u) / (shape * y - u)) * ((location * -1.0) / shape);
    }
    return std::pow(y, 1.0 / (1.0 - shape)) * location;
}

extern "C" OMS_DIST_API double oms_dist_normal_box_mueller_outcome(double mean, double std_dev) {
    // The decimal constant is part of the sampler's definition, not 2*pi.
    constexpr double two_pi_approximation = 6.2831852;
    const double u1 = unit_uniform_draw();
    const double u2 = unit_uniform_draw();
    return std_dev * (std::cos(two_pi_approximation * u2) * std::sqrt(std::log(u1) * -2.0)) + mean;
}

extern "C" OMS_DIST_API void oms_dist_lognormal_parameters_get(double mean, double variance, double* mu,
                                                               double* sigma) {
    // A zero mean would divide by zero below and has no finite logarithm, so both parameters
    // become 0.
    if (mean == 0.0) {
        *mu = 0.0;
        *sigma = 0.0;
        return;
    }
    const double c = std::log(variance / (mean * mean) + 1.0);
    *sigma = std::sqrt(c);
    *mu = std::log(mean) - c / 2.0;
}

extern "C" OMS_DIST_API double oms_dist_lognormal_from_normal_outcome(double normal_draw) {
    return std::exp(normal_draw);
}

namespace cpchsim::dist {

// A uniform draw in (0, 1): zeros are drawn again so that logarithms stay
// finite.
double unit_uniform_draw() {
    double u = prim_dist_uniform(1.0);
    while (u == 0.0) {
        u = prim_dist_uniform(1.0);
    }
    return u;
}

}  // namespace cpchsim::dist
