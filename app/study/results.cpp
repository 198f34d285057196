// Placeholder summaries so that the report builds and is tested before the
// study runner's own summaries land; replaced by them on merge.
#include "results.hpp"

#include <cmath>
#include <map>
#include <tuple>

#include <boost/math/distributions/students_t.hpp>
#include <fmt/format.h>

#include "sqlite_statement.hpp"

namespace cpchsim::study {

using sql::Statement;

// n samples leave n - 1 degrees of freedom, so fewer than two give nan. The two-sided confidence
// becomes an upper quantile: 0.95 asks for 0.5 + 0.475 = 0.975, which for n = 5 is about 2.776.
double student_t_quantile(double confidence, std::int64_t n) {
    if (n < 2) return NAN;
    const boost::math::students_t t(static_cast<double>(n - 1));
    return boost::math::quantile(t, 0.5 + confidence / 2.0);
}

// Values that are not finite count neither in n nor in the sums. For 1, 2, 3 and nan, n is 3, the
// mean 2 and the stddev 1, and at 0.95 the half width is about 4.303 / sqrt(3) = 2.48.
Interval interval(const std::vector<double>& values, double confidence) {
    Interval result;
    double sum = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) {
            sum += v;
            ++result.n;
        }
    if (result.n == 0) {
        result.mean = result.stddev = result.half_width = NAN;
        return result;
    }
    result.mean = sum / static_cast<double>(result.n);
    if (result.n < 2) {
        result.stddev = result.half_width = NAN;
        return result;
    }
    double squares = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) squares += (v - result.mean) * (v - result.mean);
    result.stddev = std::sqrt(squares / static_cast<double>(result.n - 1));
    result.half_width = student_t_quantile(confidence, result.n) * result.stddev / std::sqrt(static_cast<double>(result.n));
    return result;
}

// Scalars come first and then measures, each ordered by run; a measure has derived_process in
// place of a process name. A row whose run is not among store.runs() makes at() throw.
std::vector<RunValueRow> run_values(const Store& store) {
    auto* db = static_cast<sqlite3*>(store.handle());
    std::map<std::int64_t, StoredRun> runs;
    for (auto& run : store.runs()) runs[run.run_id] = run;
    std::vector<RunValueRow> rows;
    Statement scalars(db, "SELECT run_id, process, name, value FROM scalar ORDER BY run_id, seq");
    while (scalars.step())
        rows.push_back({runs.at(scalars.integer(0)), scalars.text(1), scalars.text(2), scalars.real(3)});
    Statement measures(db, "SELECT run_id, name, value FROM measure ORDER BY run_id, rowid");
    while (measures.step())
        rows.push_back({runs.at(measures.integer(0)), derived_process, measures.text(1), measures.real(2)});
    return rows;
}

Summary summarize(const Store& store, double confidence) {
    Summary summary;
    const StoredStudy study = store.study();
    summary.keys = study.keys;
    summary.confidence = confidence;
    struct Cell {
        std::vector<ParameterValue> values;
        std::vector<double> samples;
    };
    // Keeps each point's scalars in the order they were first met, which the cells map loses by
    // sorting on names.
    std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> order;
    std::map<std::tuple<std::int64_t, std::string, std::string>, Cell> cells;
    std::map<std::int64_t, std::int64_t> succeeded_runs;
    std::map<std::int64_t, std::vector<ParameterValue>> point_values;
    for (const auto& run : store.runs()) {
        // Filled for failed runs too, so a point without one success still gets a precision
        // status, with 0 replications.
        point_values[run.point_id] = run.values;
        if (succeeded(run.status)) ++succeeded_runs[run.point_id];
        else summary.flagged.push_back({run, fmt::format("failed: {}", run.ended)});
        // A run can be flagged both for failing and for its audit. A failed audit alone does not
        // keep its values out of the summary.
        if (run.audit_ok == 0) summary.flagged.push_back({run, fmt::format("audit: {}", run.audit_note)});
    }
    for (const auto& row : run_values(store)) {
        if (!succeeded(row.run.status)) continue;
        const auto key = std::make_tuple(row.run.point_id, row.process, row.scalar);
        // fresh is true only for the first sample of a key, so order lists each scalar of a point
        // once.
        auto [it, fresh] = cells.try_emplace(key, Cell{row.run.values, {}});
        if (fresh) order[row.run.point_id].emplace_back(row.process, row.scalar);
        it->second.samples.push_back(row.value);
    }
    for (const auto& [point, names] : order)
        for (const auto& [process, scalar] : names) {
            const auto& cell = cells.at({point, process, scalar});
            const Interval i = interval(cell.samples, confidence);
            summary.rows.push_back({point, cell.values, process, scalar, i.n, i.mean, i.stddev, i.half_width,
                                    confidence});
        }
    if (study.precision) {
        for (const auto& [point, values] : point_values) {
            PrecisionStatus status{point, values, succeeded_runs[point], true, false};
            for (const auto& name : study.precision->scalars) {
                // Stays false when no row matches the name, so a scalar without samples counts as
                // not reached.
                bool within = false;
                for (const auto& row : summary.rows) {
                    if (row.point_id != point) continue;
                    // A derived measure is matched by its bare name, other scalars as
                    // process.scalar.
                    const bool named = row.process == derived_process ? row.scalar == name
                                                                      : row.process + "." + row.scalar == name;
                    if (!named) continue;
                    // Computed anew because the study's precision rule has its own confidence,
                    // which may differ from the one asked for in the summary.
                    const Interval i = interval(cells.at({point, row.process, row.scalar}).samples,
                                                study.precision->confidence);
                    // With a relative half width of 0.05 and a mean of 20, the half width may be
                    // at most 1. A nan compares false and so fails.
                    within = i.n >= 2 && i.half_width <= study.precision->relative_half_width * std::fabs(i.mean);
                }
                status.reached = status.reached && within;
            }
            status.stopped_at_max = !status.reached && status.replications >= study.precision->max;
            summary.precision.push_back(status);
        }
    }
    return summary;
}

}  // namespace cpchsim::study
