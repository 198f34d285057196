// The summary of a study store: what `cpchsim results` prints and what the
// report draws. Both call these functions; neither reads the tables itself
// for the numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

// The process name of the derived measures in summaries.
inline constexpr const char* derived_process = "derived";

// One point and one scalar (or derived measure) over the point's sound
// runs. Values that are not a number are left out of n; stddev and
// half_width are NaN for n < 2.
struct SummaryRow {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;  // in the order of Summary::keys
    std::string process;                 // or derived_process
    std::string scalar;
    std::int64_t n = 0;
    double mean = 0.0;
    double stddev = 0.0;      // sample standard deviation (n - 1)
    double half_width = 0.0;  // Student t, confidence level below
    double confidence = 0.95;
    // The point's flagged runs: left out of n, or (include_flagged) counted
    // in it.
    std::int64_t flagged = 0;
};

// Per point, against [study.precision] (when the study has one).
struct PrecisionStatus {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;
    std::int64_t replications = 0;  // sound runs
    bool reached = false;           // every listed scalar within the target
    bool stopped_at_max = false;    // not reached, and max replications done
};

// A run that is not sound: flagged (model errors, a broken audit) or failed.
struct FlaggedRun {
    StoredRun run;
    RunStanding standing = RunStanding::Flagged;
    std::string why;  // "failed: crashed ...", "model errors: 250 ...", "audit: generated 10 != ..."
};

struct Summary {
    std::vector<std::string> keys;  // varied keys as written
    double confidence = 0.95;
    bool include_flagged = false;            // flagged runs are counted in the rows
    std::int64_t flagged_runs = 0;           // flagged (not failed) runs, left out or included
    std::vector<SummaryRow> rows;            // point id order, then process, scalar as first stored
    std::vector<PrecisionStatus> precision;  // empty without [study.precision]
    std::vector<FlaggedRun> flagged;
    // Per point with flagged runs: how many (left out of its rows, or with
    // include_flagged counted in them).
    struct PointFlagged {
        std::int64_t point_id = 0;
        std::vector<ParameterValue> values;
        std::int64_t flagged = 0;
    };
    std::vector<PointFlagged> flagged_per_point;
};

// One row per stored run, process and scalar (derived measures included).
struct RunValueRow {
    StoredRun run;
    std::string process;
    std::string scalar;
    double value = 0.0;
};

// Over the sound runs of each point; with include_flagged, over the flagged
// ones too (failed runs have no results to count).
Summary summarize(const Store& store, double confidence = 0.95, bool include_flagged = false);

// One round of precision stopping: for each point, the replications to have
// next, judged on the sound runs of replications 0 .. replications[i]-1
// only (so an interrupted and resumed study takes the same rounds). A point
// whose listed scalars are all within the target, or that has reached max,
// keeps its count, and so does one with no sound run so far (its runs all
// failed or are flagged); another asks for the count its intervals suggest
// (n * (half_width / target)^2), at least one more and at most twice as many,
// up to max.
std::vector<std::int64_t> next_replications(const Store& store, const Precision& precision,
                                            const std::vector<std::int64_t>& point_ids,
                                            const std::vector<std::int64_t>& replications);
// The indices of the points whose replications 0 .. replications[i]-1 gave
// no sound run: next_replications stops them.
std::vector<std::size_t> points_without_sound_runs(const Store& store,
                                                   const std::vector<std::int64_t>& point_ids,
                                                   const std::vector<std::int64_t>& replications);
std::vector<RunValueRow> run_values(const Store& store);

// Student t quantile for a two-sided interval: t such that P(|T| <= t) =
// confidence with n - 1 degrees of freedom.
double student_t_quantile(double confidence, std::int64_t n);

// Mean, sample stddev and half-width of the finite values.
struct Interval {
    std::int64_t n = 0;
    double mean = 0.0;
    double stddev = 0.0;
    double half_width = 0.0;
};
Interval interval(const std::vector<double>& values, double confidence);

// The precision target: a half-width within relative_half_width of |mean|
// (n >= 2).
bool within_target(const Precision& precision, const Interval& interval);

}  // namespace cpchsim::study
