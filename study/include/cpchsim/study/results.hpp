// The summary of a study store: what `cpchsim results` prints and what the
// report draws. Both call these functions; neither reads the tables itself
// for the numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/store.hpp>
#include <cpchsim/study/student_t.hpp>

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

// A point with stored runs, in the summary's order.
struct SummaryPoint {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;
    std::int64_t runs = 0;     // the runs its rows are over
    std::int64_t flagged = 0;  // its flagged runs (left out, or counted in)
};

struct Summary {
    std::vector<std::string> keys;    // varied keys as written
    std::vector<std::string> labels;  // per key, its legend (label_text)
    // Per key, whether [study.computed] gives it (it follows the others).
    std::vector<bool> computed;
    std::vector<SummaryPoint> points;
    double confidence = 0.95;
    bool include_flagged = false;   // flagged runs are counted in the rows
    std::int64_t flagged_runs = 0;  // flagged (not failed) runs, left out or included
    std::vector<SummaryRow> rows;   // point order (the study file's), then process, scalar as first stored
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

// The summaries of several stores of one family (the same varied keys) as
// one, with a first key "study" whose value is each store's label: its
// points and rows keep their order, store by store, and its point ids are
// made distinct (store index * study_point_stride + id). Throws UnknownName
// when the keys differ.
inline constexpr std::int64_t study_point_stride = 1000000000000;
Summary with_study_key(const std::vector<Summary>& parts, const std::vector<std::string>& labels);

// ---- Selecting and tabulating -----------------------------------------------

// A name that names nothing in the store; what() says what and the nearest
// valid names.
struct UnknownName : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A scalar of one process, or a derived measure (process = derived_process).
struct Quantity {
    std::string process;
    std::string scalar;
    bool operator==(const Quantity&) const = default;
};

// `names`: "PROCESS.SCALAR", a derived measure's name or column (S, G, ...)
// or a scalar's name (of every process that has it), each of the
// summary's quantities. `option` names the option in the message.
std::vector<Quantity> resolve_names(const Summary& summary, const std::vector<std::string>& names,
                                    std::string_view option);
// The derived measures the summary has, in measure::columns order.
std::vector<Quantity> derived_quantities(const Summary& summary);
// A quantity's column in per-point tables: the derived measure's column (S),
// else PROCESS.SCALAR.
std::string column_name(const Quantity& quantity);

// --where KEY=VALUE: a point is kept when every filter's key has the value
// (as written: 24 and 24.0 are the same number).
struct PointFilter {
    std::size_t key = 0;  // index in the varied keys
    std::string value;
};
// Throws UnknownName naming `option` for a text that is not KEY=VALUE of a
// varied key.
std::vector<PointFilter> parse_filters(const std::vector<std::string>& keys,
                                       const std::vector<std::string>& texts,
                                       std::string_view option = "--where");
// Throws UnknownName "OPTION \"TEXT\": \"KEY\" never has the value V; its
// values: ..." when no point of `points` (each point's values) has the
// filter's value.
void require_stored_value(const std::vector<std::string>& keys,
                          const std::vector<std::vector<ParameterValue>>& points, const PointFilter& filter,
                          std::string_view option, std::string_view text);
bool kept(const std::vector<PointFilter>& filters, const std::vector<ParameterValue>& values);
// The summary of the kept points only (--where of `report` and `plot`):
// their points, rows, precision and flagged runs.
void keep_points(Summary& summary, const std::vector<PointFilter>& filters);

// One row per point: n and an interval per quantity.
struct PointTable {
    std::vector<std::string> keys;
    std::vector<Quantity> quantities;
    struct Row {
        std::int64_t point_id = 0;
        std::vector<ParameterValue> values;
        std::int64_t n = 0;           // the runs counted at the point
        std::vector<Interval> cells;  // per quantity; n of each: its values that are numbers
    };
    std::vector<Row> rows;
};
PointTable point_table(const Summary& summary, const std::vector<Quantity>& quantities,
                       const std::vector<PointFilter>& filters = {});

// A mean and half-width as text, rounded to what the interval supports: the
// half-width to two significant digits, the mean to the same decimal place.
// Without a half-width (n < 2, or 0) the mean keeps six significant digits.
struct RoundedInterval {
    std::string mean;
    std::string half_width;
};
RoundedInterval rounded(double mean, double half_width);

// ---- Comparing points -------------------------------------------------------

// Per point and quantity, the difference to the point that differs only in
// one key, which has the baseline value there. Paired over the replications
// both points have with the same seed (Student t on the differences), or,
// with fewer than two such pairs, Welch's interval of the two means.
struct Difference {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;
    Quantity quantity;
    bool paired = true;
    std::int64_t n = 0;  // pairs; or (Welch) the runs at the point
    std::int64_t baseline_n = 0;
    double mean = 0.0;      // at the point
    double baseline = 0.0;  // at the baseline point
    double difference = 0.0;
    double half_width = 0.0;  // NaN when too few values
};
struct Comparison {
    std::size_t key = 0;
    std::string baseline;           // as given
    ParameterValue baseline_value;  // as the baseline points have it (for labels)
    std::vector<Difference> rows;   // point order, then quantity order
    // Points with no baseline point (the other keys' values never occur with
    // the baseline value).
    std::vector<std::vector<ParameterValue>> unmatched;
};
// `spec` is KEY=BASELINE; throws UnknownName for an unknown key or a value
// the key never has.
Comparison compare(const Store& store, const Summary& summary, const std::string& spec,
                   const std::vector<Quantity>& quantities, const std::vector<PointFilter>& filters,
                   double confidence, bool include_flagged);

}  // namespace cpchsim::study
