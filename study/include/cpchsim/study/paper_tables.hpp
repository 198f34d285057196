// The per-point tables in the forms a paper takes: LaTeX (booktabs), and
// column names that R, pgfplots and pandas read without quoting.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cpchsim/study/results.hpp>

namespace cpchsim::study {

// Text set in LaTeX as it reads: \ & % $ # _ { } ~ ^ as their escapes,
// control characters (line breaks among them) as spaces.
std::string latex_escaped(std::string_view text);

// A column name of letters, digits and '_' only: every other run of
// characters one '_' ("src.Interarrival Time" -> "src_Interarrival_Time"),
// none at either end, and '_' before a leading digit.
std::string plain_column_name(std::string_view name);

// The names of a header row as plain_column_name gives them, a name that
// would repeat an earlier one taking _2, _3, ...
std::vector<std::string> plain_column_names(const std::vector<std::string>& names);

// The confidence as a percentage in words: 0.95 -> "95", 0.999 -> "99.9".
std::string percent_text(double confidence);

// Per point, the offered load G's interval (when the store has G), for the
// columns beside a comparison.
using PointLoads = std::map<std::int64_t, Interval>;

// `results --measures --format latex`: one booktabs tabular in a table with
// a caption, the keys' values in the words of their labels (summary.labels),
// each measure as mean \pm half-width rounded as the table form rounds.
// `study`: a first column "study" with it in every row (several stores).
std::string measures_latex(const PointTable& table, const std::vector<std::string>& labels, double confidence,
                           const std::string& study = {});

// `results --compare --format latex`: one row per point, its keys, n, G and
// each measure's difference to the baseline point with its interval.
std::string comparison_latex(const Comparison& comparison, const std::vector<std::string>& keys,
                             const std::vector<std::string>& labels, const std::vector<Quantity>& quantities,
                             const PointLoads& loads, double confidence, const std::string& study = {});

// One row per point of a comparison: its differences in quantity order.
struct ComparisonRow {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;
    std::int64_t n = 0;                    // the fewest pairs (or runs) over its measures
    std::string method;                    // paired, welch, or mixed when its measures differ
    std::vector<const Difference*> cells;  // per quantity; null when missing
};
std::vector<ComparisonRow> comparison_rows(const Comparison& comparison,
                                           const std::vector<Quantity>& quantities);

}  // namespace cpchsim::study
