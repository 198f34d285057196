// Closed-form moments of a handle's distribution.
#include <cmath>
#include <string_view>

#include "dist_internal.hpp"

namespace {

// The closed-form moments of each kernel distribution, by the kernel's name
// and in the order of the kernel's list (prim_dist_load in
// <cpchsim_kernel.h>), from the handle's two numbers read as the kernel reads
// them.
struct KernelMoments {
    std::string_view name;
    double (*mean)(double p1, double p2);
    double (*variance)(double p1, double p2);
};

double gamma_function(double x) { return std::exp(std::lgamma(x)); }

constexpr KernelMoments kernel_moments[] = {
    // degrees of freedom k
    {"chi_square", [](double p1, double) { return p1; }, [](double p1, double) { return 2.0 * p1; }},
    // the value
    {"constant", [](double p1, double) { return p1; }, [](double, double) { return 0.0; }},
    // mean
    {"exponential", [](double p1, double) { return p1; }, [](double p1, double) { return p1 * p1; }},
    // mean, variance
    {"normal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // mean
    {"poisson", [](double p1, double) { return p1; }, [](double p1, double) { return p1; }},
    // lower and upper bound
    {"uniform", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) { return (p2 - p1) * (p2 - p1) / 12.0; }},
    // mean, variance
    {"fast_normal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // order, mean
    {"erlang", [](double, double p2) { return p2; }, [](double p1, double p2) { return p2 * p2 / p1; }},
    // shape k, scale lambda: lambda G(1 + 1/k) and lambda^2 (G(1 + 2/k) - G(1 + 1/k)^2),
    // written with G(1 + x) = x G(x)
    {"weibull", [](double p1, double p2) { return (p2 / p1) * gamma_function(1.0 / p1); },
     [](double p1, double p2) {
         const double gamma_1 = gamma_function(1.0 / p1);
         return (p2 * p2 / p1) * (2 * gamma_function(2.0 / p1) - gamma_1 * gamma_1 / p1);
     }},
    // integers lower..upper inclusive: n = upper - lower + 1 equally likely values
    {"uniform_int", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) {
         const double n = p2 - p1 + 1.0;
         return (n * n - 1.0) / 12.0;
     }},
    // probability p of a 1
    {"bernoulli", [](double p1, double) { return p1; }, [](double p1, double) { return p1 * (1.0 - p1); }},
    // success probability p; failures before the first success
    {"geometric", [](double p1, double) { return (1.0 - p1) / p1; },
     [](double p1, double) { return (1.0 - p1) / (p1 * p1); }},
    // the lognormal's own mean and variance
    {"lognormal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // shape k, scale theta
    {"gamma", [](double p1, double p2) { return p1 * p2; },
     [](double p1, double p2) { return p1 * p2 * p2; }},
    // lower and upper bound, mode at the middle
    {"triangular", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) { return (p2 - p1) * (p2 - p1) / 24.0; }},
};

const KernelMoments* find_kernel_moments(std::string_view name) {
    for (const KernelMoments& moments : kernel_moments) {
        if (moments.name == name) {
            return &moments;
        }
    }
    return nullptr;
}

}  // namespace

using namespace cpchsim::dist;

extern "C" OMS_DIST_API double oms_dist_mean_compute(const DistHandle* handle) {
    if (const KernelMoments* moments = find_kernel_moments(handle->name)) {
        return moments->mean(handle->first_arg, handle->second_arg);
    }
    if (is_scripted(handle)) {
        return table_mean(handle);
    }
    prim_sim_message("Unknown Distribution: Returning first argument as mean", nullptr);
    return handle->first_arg;
}

extern "C" OMS_DIST_API double oms_dist_variance_compute(const DistHandle* handle) {
    if (const KernelMoments* moments = find_kernel_moments(handle->name)) {
        return moments->variance(handle->first_arg, handle->second_arg);
    }
    if (is_scripted(handle)) {
        return table_variance(handle);
    }
    prim_sim_message("Unknown Distribution: Returning seconds argument as variance", nullptr);
    return handle->second_arg;
}
