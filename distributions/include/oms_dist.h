/*
 * Distribution support: distribution handles loaded from texts such as
 * "uniform(1,100)", backed by a kernel distribution, the module's own Pareto
 * samplers or a scripted table of values read from a file.
 *
 * The oms_ prefix marks the distribution support as a layer of its own
 * beside the kernel: every function it exports begins with oms_dist_ (its
 * helper types with OmsDist, its macros with OMS_DIST_), while the kernel's
 * operations keep their prefixes prim_, sim_, prg_ and Vos_. The module's
 * version script exports oms_dist_* and nothing else of this layer.
 */
#ifndef OMS_DIST_H
#define OMS_DIST_H

#include <stdint.h>

#include "cpchsim_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMS_DIST_API __attribute__((visibility("default")))

#define OMS_DIST_NAME_SIZE 64

typedef struct DistHandle DistHandle;

typedef double (*OmsDistTwoArgProc)(double first, double second);
typedef double (*OmsDistScriptedProc)(DistHandle* handle, int32_t* index);

typedef union OmsDistOutcomeProc {
    OmsDistTwoArgProc two_args;
    OmsDistScriptedProc scripted;
} OmsDistOutcomeProc;

/* In a scripted handle the storage of first_arg holds the replay counters. */
typedef struct OmsDistReplay {
    int32_t value_count;
    int32_t next_value;
} OmsDistReplay;

struct DistHandle {
    char name[OMS_DIST_NAME_SIZE];
    PrimDistribution* kernel_dist;
    OmsDistOutcomeProc outcome_proc;
    double* values;
    union {
        double first_arg;
        OmsDistReplay replay;
    };
    double second_arg;
    int32_t ref_count;
};

OMS_DIST_API double oms_dist_outcome(DistHandle* handle);

OMS_DIST_API DistHandle* oms_dist_load_from_file(const char* name, const char* file_name);
OMS_DIST_API double oms_dist_scripted_file_outcome(DistHandle* handle, int32_t* index);

OMS_DIST_API double oms_dist_exponential_outcome(double mean);
OMS_DIST_API double oms_dist_pareto_outcome(double location, double shape);
OMS_DIST_API double oms_dist_smoothed_pareto_outcome(double location, double shape);
OMS_DIST_API double oms_dist_smoothed_pareto_first_outcome(double location, double shape);
OMS_DIST_API double oms_dist_normal_box_mueller_outcome(double mean, double std_dev);
OMS_DIST_API void oms_dist_lognormal_parameters_get(double mean, double variance, double* mu, double* sigma);
OMS_DIST_API double oms_dist_lognormal_from_normal_outcome(double normal_draw);

OMS_DIST_API double oms_dist_mean_compute(const DistHandle* handle);
OMS_DIST_API double oms_dist_variance_compute(const DistHandle* handle);

OMS_DIST_API DistHandle* oms_dist_load_from_string(const char* text);
OMS_DIST_API DistHandle* oms_dist_scaled_load_from_string(const char* text, double scale);
OMS_DIST_API DistHandle* oms_dist_load(const char* name, double first_arg, double second_arg);
OMS_DIST_API void oms_dist_destroy(DistHandle* handle);
OMS_DIST_API void oms_dist_parameters_get(char* text, double* first, double* second);

#ifdef __cplusplus
}
#endif

#endif /* OMS_DIST_H */
