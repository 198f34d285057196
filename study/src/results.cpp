/*
 * Reads the runs of a store and turns them into statistics: a mean and confidence interval per
 * point and quantity, the state of the precision target and the number of replications to run
 * next. read_run_values() is the common source; summarize(), next_replications(), run_values() and
 * compare() each start from it and choose which runs count by their standing. The later functions
 * work on the resulting Summary: names and filters given as text are resolved first, then points
 * are filtered, tabulated or compared with a baseline. with_study_key() joins the summaries of
 * several stores into one.
 */
#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/results.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/study/sqlite_statement.hpp>

namespace cpchsim::study {

namespace {

// Marks a figure that cannot be given, such as the half-width of a single value; rounded() and
// interval_cell() recognise it with isfinite.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

struct RunValues {
    StoredRun run;
    std::vector<std::tuple<std::string, std::string, double>> values;  // process, scalar, value
};

// Loads the runs first and then two ordered queries, so a run's scalars precede its measures in
// `values`. Measures are filed under `derived_process`, which lets later code treat both alike.
std::vector<RunValues> read_run_values(const Store& store) {
    auto* db = static_cast<sqlite3*>(store.handle());
    std::vector<RunValues> runs;
    std::map<std::int64_t, std::size_t> index;
    for (auto& run : store.runs()) {
        // The id has to be taken before the run is moved into the vector, and size() before the
        // push is the position it will get.
        index[run.run_id] = runs.size();
        runs.push_back({std::move(run), {}});
    }
    // The run a row belongs to; a row of no run is damage.
    const auto run_of = [&](std::int64_t run_id, const char* table) -> RunValues& {
        const auto found = index.find(run_id);
        if (found == index.end())
            damaged(store.path(), fmt::format("a row of {} belongs to run {}, which the store does not hold",
                                              table, run_id));
        // The reference stays valid because `runs` no longer grows once the rows are being read.
        return runs[found->second];
    };
    sql::Statement scalars(db, "SELECT run_id, process, name, value FROM scalar ORDER BY run_id, seq");
    while (scalars.step())
        run_of(scalars.integer(0), "scalar")
            .values.emplace_back(scalars.text(1), scalars.text(2), scalars.real(3));
    sql::Statement measures(db, "SELECT run_id, name, value FROM measure ORDER BY run_id, rowid");
    while (measures.step())
        run_of(measures.integer(0), "measure")
            .values.emplace_back(derived_process, measures.text(1), measures.real(2));
    return runs;
}

// A bare name matches derived measures only; a scalar of a process has to be listed as
// `process.scalar`.
bool listed(const Precision& precision, const SummaryRow& row) {
    for (const auto& name : precision.scalars) {
        if (row.process == derived_process && name == row.scalar) return true;
        if (name == row.process + "." + row.scalar) return true;
    }
    return false;
}

}  // namespace

// Values that are not finite are left out and not counted, so `n` may be smaller than the number
// of runs. Without a finite value all figures are NaN; with a single one the mean is given but no
// spread. For 1, 2, 3 the mean is 2, the squares sum to 2, stddev is sqrt(2 / 2) = 1 and the
// half-width is the t quantile over sqrt(3).
Interval interval(const std::vector<double>& values, double confidence) {
    Interval result;
    double sum = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) {
            sum += v;
            ++result.n;
        }
    if (result.n == 0) {
        result.mean = result.stddev = result.half_width = not_a_number;
        return result;
    }
    result.mean = sum / static_cast<double>(result.n);
    if (result.n < 2) {
        result.stddev = result.half_width = not_a_number;
        return result;
    }
    double squares = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) squares += (v - result.mean) * (v - result.mean);
    result.stddev = std::sqrt(squares / static_cast<double>(result.n - 1));
    result.half_width =
        student_t_quantile(confidence, result.n) * result.stddev / std::sqrt(static_cast<double>(result.n));
    return result;
}

// The target is relative to the mean: with 0.05 and a mean of 50 the half-width may be at most
// 2.5. Fewer than two values never reach it. With a mean of zero only a half-width of zero does.
bool within_target(const Precision& precision, const Interval& interval) {
    if (interval.n < 2 || std::isnan(interval.half_width)) return false;
    return interval.half_width <= precision.relative_half_width * std::fabs(interval.mean);
}

namespace {

// The first line of the run's first model error, or empty.
std::string first_model_error(sqlite3* db, std::int64_t run_id) {
    sql::Statement message(
        db, "SELECT text FROM message WHERE run_id = ? AND kind = 'model error' ORDER BY seq LIMIT 1");
    message.bind(1, run_id);
    if (!message.step()) return {};
    const std::string text = message.text(0);
    // When there is no line break, find() gives npos and substr() returns the whole text.
    return text.substr(0, text.find('\n'));
}

// Why a run is not sound, in words.
std::string why_not_sound(sqlite3* db, const StoredRun& run) {
    // A failed run is described by its status alone. For others, model errors and a failed audit
    // may both apply and are then joined with "; ".
    if (failed(run.status)) return fmt::format("failed: {} ({})", to_string(run.status), run.ended);
    std::string why;
    if (run.status == RunStatus::ModelErrors) {
        why = fmt::format("model errors: {} in the run", run.model_errors);
        const std::string first = first_model_error(db, run.run_id);
        if (!first.empty()) why += fmt::format(", the first: {}", first);
    }
    if (run.audit_ok == 0) why += fmt::format("{}audit: {}", why.empty() ? "" : "; ", run.audit_note);
    return why;
}

}  // namespace

// One pass over the stored runs that fills every part of the summary as it
// goes (rows, precision, flagged runs): kept whole, since its parts share
// the pass's maps and splitting it would walk the runs again.
Summary summarize(const Store& store, double confidence, bool include_flagged) {
    auto* db = static_cast<sqlite3*>(store.handle());
    const StoredStudy study = store.study();
    Summary summary;
    summary.keys = study.keys;
    summary.labels = study.labels;
    // Computed keys are marked so that compare() can ignore them when it looks for the matching
    // baseline point.
    const auto computed = computed_key_names(study.scenario_text);
    for (const auto& key : summary.keys)
        summary.computed.push_back(std::find(computed.begin(), computed.end(), key) != computed.end());
    summary.confidence = confidence;
    summary.include_flagged = include_flagged;
    const auto runs = read_run_values(store);

    // Values per point and (process, scalar), in the order first stored.
    struct Series {
        std::int64_t point_id;
        std::vector<ParameterValue> values;
        std::string process;
        std::string scalar;
        std::vector<double> samples;
    };
    // The vector keeps the order in which quantities were first seen, which becomes the order of
    // the rows; the map beside it only finds the position, as its own order is sorted.
    std::vector<Series> series;
    std::map<std::tuple<std::int64_t, std::string, std::string>, std::size_t> index;
    std::map<std::int64_t, std::int64_t> sound_runs;
    std::map<std::int64_t, std::int64_t> flagged_runs;
    // The points in the store's order (the study file's), as the runs come.
    std::vector<std::pair<std::int64_t, std::vector<ParameterValue>>> points;
    for (const auto& run : runs) {
        // A new point begins where the id changes, so this relies on the store giving the runs of
        // one point one after another.
        if (points.empty() || points.back().first != run.run.point_id) {
            points.emplace_back(run.run.point_id, run.run.values);
            summary.points.push_back({run.run.point_id, run.run.values, 0, 0});
        }
        const RunStanding standing_of_run = standing(run.run.status, run.run.audit_ok);
        // Listed before the run is dropped or counted, so failed and flagged runs are reported
        // whatever `include_flagged` says.
        if (standing_of_run != RunStanding::Sound)
            summary.flagged.push_back({run.run, standing_of_run, why_not_sound(db, run.run)});
        // The point itself is already entered, so one whose runs all failed still appears, with
        // zero runs and no values.
        if (standing_of_run == RunStanding::Failed) continue;
        if (standing_of_run == RunStanding::Flagged) {
            // Flagged runs are counted even when their values are left out, so the summary can
            // tell how many are affected.
            ++summary.flagged_runs;
            ++flagged_runs[run.run.point_id];
            ++summary.points.back().flagged;
            if (!include_flagged) continue;
        } else {
            ++sound_runs[run.run.point_id];
        }
        // Counts the runs whose values are used: sound ones, and flagged ones if they are
        // included.
        ++summary.points.back().runs;
        for (const auto& [process, scalar, value] : run.values) {
            const auto key = std::make_tuple(run.run.point_id, process, scalar);
            auto found = index.find(key);
            if (found == index.end()) {
                // The position must be stored before the push, while size() is still the index of
                // the new series.
                found = index.emplace(key, series.size()).first;
                series.push_back({run.run.point_id, run.run.values, process, scalar, {}});
            }
            series[found->second].samples.push_back(value);
        }
    }
    for (const auto& s : series) {
        // i.n counts finite values of this quantity and can be below the point's number of runs.
        const Interval i = interval(s.samples, confidence);
        summary.rows.push_back({s.point_id, s.values, s.process, s.scalar, i.n, i.mean, i.stddev,
                                i.half_width, confidence,
                                flagged_runs.count(s.point_id) ? flagged_runs.at(s.point_id) : 0});
    }
    for (const auto& [point_id, values] : points)
        if (flagged_runs.count(point_id) != 0)
            summary.flagged_per_point.push_back({point_id, values, flagged_runs.at(point_id)});
    if (study.precision) {
        for (const auto& [point_id, values] : points) {
            // Starts as reached, and one listed quantity outside the target clears it. The
            // interval uses the confidence of the study's precision settings, not the `confidence`
            // passed to this function.
            PrecisionStatus status{point_id, values, sound_runs[point_id], true, false};
            bool any = false;
            for (const auto& s : series) {
                if (s.point_id != point_id) continue;
                // Only process and scalar matter here: listed() takes a row, so one is made up
                // with the other figures zero.
                SummaryRow row{
                    point_id, {}, s.process, s.scalar, 0, 0.0, 0.0, 0.0, study.precision->confidence};
                if (!listed(*study.precision, row)) continue;
                any = true;
                if (!within_target(*study.precision, interval(s.samples, study.precision->confidence)))
                    status.reached = false;
            }
            // Without a listed quantity there is nothing that could have met the target, so the
            // initial `true` must not stand.
            if (!any) status.reached = false;
            status.stopped_at_max = !status.reached && status.replications >= study.precision->max;
            summary.precision.push_back(std::move(status));
        }
    }
    return summary;
}

// Returns positions in `point_ids`, not ids. `replications` is parallel to it and limits which
// runs count: with 3 for a point, its runs numbered 3 and above are ignored. Points of the store
// that are not asked for are ignored too.
std::vector<std::size_t> points_without_sound_runs(const Store& store,
                                                   const std::vector<std::int64_t>& point_ids,
                                                   const std::vector<std::int64_t>& replications) {
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < point_ids.size(); ++i) index[point_ids[i]] = i;
    std::vector<bool> sound(point_ids.size(), false);
    for (const auto& run : store.runs()) {
        const auto found = index.find(run.point_id);
        if (found != index.end() && run.replication < replications[found->second] &&
            standing(run.status, run.audit_ok) == RunStanding::Sound)
            sound[found->second] = true;
    }
    std::vector<std::size_t> without;
    for (std::size_t i = 0; i < point_ids.size(); ++i)
        if (!sound[i]) without.push_back(i);
    return without;
}

// One row per run and value, with failed and flagged runs included; the run's data is repeated in
// each row so that a reader can filter by it.
std::vector<RunValueRow> run_values(const Store& store) {
    std::vector<RunValueRow> rows;
    for (const auto& run : read_run_values(store))
        for (const auto& [process, scalar, value] : run.values)
            rows.push_back({run.run, process, scalar, value});
    return rows;
}

}  // namespace cpchsim::study

namespace cpchsim::study {

// Returns the new number of replications for each position of `point_ids`; an entry equal to the
// old one means that the point needs no more runs. Only sound runs below the current count are
// used, so surplus runs in the store do not influence the plan.
std::vector<std::int64_t> next_replications(const Store& store, const Precision& precision,
                                            const std::vector<std::int64_t>& point_ids,
                                            const std::vector<std::int64_t>& replications) {
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < point_ids.size(); ++i) index[point_ids[i]] = i;
    // Per point, per listed (process, scalar): the samples.
    std::vector<std::map<std::pair<std::string, std::string>, std::vector<double>>> samples(point_ids.size());
    for (const auto& run : read_run_values(store)) {
        const auto found = index.find(run.run.point_id);
        // `||` stops at a missing point, so found->second is read only for a point that was asked
        // for.
        if (found == index.end() || run.run.replication >= replications[found->second] ||
            standing(run.run.status, run.run.audit_ok) != RunStanding::Sound)
            continue;
        for (const auto& [process, scalar, value] : run.values) {
            SummaryRow row;
            row.process = process;
            row.scalar = scalar;
            if (listed(precision, row)) samples[found->second][{process, scalar}].push_back(value);
        }
    }
    std::vector<std::int64_t> next = replications;
    for (std::size_t i = 0; i < point_ids.size(); ++i) {
        const std::int64_t now = replications[i];
        // At the maximum a point keeps its count, whether or not the target is reached.
        if (now >= precision.max) continue;
        // No sound run so far (every one failed or is flagged): more runs of
        // the same scenario would fail the same way, so the point stops.
        if (samples[i].empty()) continue;
        bool reached = !samples[i].empty();
        // The quantity that needs the most runs decides, so `wanted` only grows over the loop.
        double wanted = static_cast<double>(now);
        for (const auto& [name, values] : samples[i]) {
            const Interval in = interval(values, precision.confidence);
            if (within_target(precision, in)) continue;
            reached = false;
            const double target = precision.relative_half_width * std::fabs(in.mean);
            // The half-width shrinks roughly with the square root of n, so the count has to grow
            // with the square of the ratio to the target. With 4 values, a mean of 100, a relative
            // target of 0.05 and a half-width of 6, the target is 5 and 4 * 1.2 * 1.2 = 5.76 is
            // rounded up to 6. Without a usable interval or with a mean of zero no estimate
            // exists, and the count is doubled instead.
            if (in.n >= 2 && target > 0.0 && std::isfinite(in.half_width))
                wanted = std::max(wanted, std::ceil(static_cast<double>(in.n) * (in.half_width / target) *
                                                    (in.half_width / target)));
            else
                wanted = std::max(wanted, 2.0 * static_cast<double>(now));
        }
        if (reached) continue;
        // An estimate from few runs is uncertain, so a step at most doubles the count: with 4
        // replications and 11 wanted, the next count is 8. The following line forces at least one
        // more run, and the last one keeps the result within the maximum.
        const double capped =
            std::min({wanted, 2.0 * static_cast<double>(now), static_cast<double>(precision.max)});
        next[i] = std::max(now + 1, static_cast<std::int64_t>(capped));
        next[i] = std::min(next[i], precision.max);
    }
    return next;
}

}  // namespace cpchsim::study

// ---- Selecting and tabulating -----------------------------------------------

namespace cpchsim::study {

namespace {

// Lists each quantity once. The search is linear so that the order of the summary's rows is kept.
std::vector<Quantity> all_quantities(const Summary& summary) {
    std::vector<Quantity> all;  // first seen order
    for (const auto& row : summary.rows) {
        const Quantity q{row.process, row.scalar};
        if (std::find(all.begin(), all.end(), q) == all.end()) all.push_back(q);
    }
    return all;
}

// Returns a pointer into the table measure::columns, or null for a scalar of a process and for a
// measure the table does not have.
const measure::Column* derived_column(const Quantity& quantity) {
    if (quantity.process != derived_process) return nullptr;
    for (const auto& column : measure::columns)
        if (quantity.scalar == column.name) return &column;
    return nullptr;
}

// The value as printed, or a number spelt otherwise ("24.0" for 24): the
// whole text read as a number as a scenario reads one (" 48" and "0x30"
// are no spelling of 48).
bool same_value(const ParameterValue& value, const std::string& text) {
    if (value_text(value) == text) return true;
    // A value that is not a number can match by its printed text only, which was tried above.
    const auto number = numeric_value(value);
    if (!number) return false;
    const std::optional<double> wanted = scenario::decimal_number(text);
    return wanted && *wanted == *number;
}

// "{:.Nf}" of a value rounded to a multiple of 10^place (place > 0: tens,
// hundreds; place <= 0: -place decimals).
std::string at_place(double value, int place) {
    std::string text;
    if (place > 0) {
        // fmt cannot round to the left of the decimal point, so the value is divided first: 1234
        // at place 2 is 12.34, rounded to 12, and prints as 1200.
        const double unit = std::pow(10.0, place);
        text = fmt::format("{:.0f}", std::round(value / unit) * unit);
    } else {
        text = fmt::format("{:.{}f}", value, -place);
    }
    // A small negative value rounded to zero reads as zero.
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

}  // namespace

// Tries three readings of a name and stops at the first that finds something: the full
// `process.scalar`, a derived measure by its name or its column heading, and last a bare scalar
// name, which may select that scalar in several processes. `option` serves the error message only.
std::vector<Quantity> resolve_names(const Summary& summary, const std::vector<std::string>& names,
                                    std::string_view option) {
    const auto all = all_quantities(summary);
    const auto matching = [&](const std::string& name) {
        std::vector<Quantity> found;
        for (const auto& q : all)
            if (q.process + "." + q.scalar == name) found.push_back(q);
        if (!found.empty()) return found;
        for (const auto& q : all) {
            const auto* column = derived_column(q);
            if (q.process == derived_process && (q.scalar == name || (column && name == column->column)))
                found.push_back(q);
        }
        if (!found.empty()) return found;
        for (const auto& q : all)
            if (q.scalar == name) found.push_back(q);
        return found;
    };
    std::vector<Quantity> chosen;
    for (const auto& name : names) {
        auto found = matching(name);
        if (found.empty()) {
            std::vector<std::string> candidates;
            for (const auto& q : all) {
                // Both spellings of a process scalar are offered to the suggestion, since both
                // would have been accepted.
                candidates.push_back(q.process == derived_process ? q.scalar : q.process + "." + q.scalar);
                if (q.process != derived_process) candidates.push_back(q.scalar);
            }
            throw UnknownName(fmt::format("{} \"{}\": the store has no such scalar or measure{}", option,
                                          name, conventions::did_you_mean(name, candidates)));
        }
        // Two names may select the same quantity, for example a full name and a bare one; it is
        // kept once, at its first place.
        for (auto& q : found)
            if (std::find(chosen.begin(), chosen.end(), q) == chosen.end()) chosen.push_back(std::move(q));
    }
    return chosen;
}

// Follows the order of the table measure::columns, not that of the store, and leaves out measures
// the summary does not hold.
std::vector<Quantity> derived_quantities(const Summary& summary) {
    const auto all = all_quantities(summary);
    std::vector<Quantity> derived;
    for (const auto& column : measure::columns) {
        const Quantity q{derived_process, column.name};
        if (std::find(all.begin(), all.end(), q) != all.end()) derived.push_back(q);
    }
    return derived;
}

// Derived measures known to the table get its column heading; the rest are named as
// resolve_names() accepts them.
std::string column_name(const Quantity& quantity) {
    if (const auto* column = derived_column(quantity)) return column->column;
    return quantity.process == derived_process ? quantity.scalar : quantity.process + "." + quantity.scalar;
}

// The text is split at the last equals sign, so a key may contain one but a value may not: `a=b=3`
// is the key `a=b` with the value 3. A filter keeps the key's index in `keys`, so it is meaningful
// only with value lists in that same order. Whether the value occurs at all is left to
// require_stored_value().
std::vector<PointFilter> parse_filters(const std::vector<std::string>& keys,
                                       const std::vector<std::string>& texts, std::string_view option) {
    std::vector<PointFilter> filters;
    for (const auto& text : texts) {
        const auto equals = text.rfind('=');
        const std::string key = equals == std::string::npos ? text : text.substr(0, equals);
        const auto found = std::find(keys.begin(), keys.end(), key);
        if (equals == std::string::npos || found == keys.end())
            throw UnknownName(
                fmt::format("{} \"{}\": give KEY=VALUE with KEY a varied key of the study "
                            "({}){}",
                            option, text, keys.empty() ? "it varies none" : conventions::quoted_list(keys),
                            conventions::did_you_mean(key, keys)));
        filters.push_back({static_cast<std::size_t>(found - keys.begin()), text.substr(equals + 1)});
    }
    return filters;
}

// Returns at the first point that has the value. The values met until then are collected once
// each, so that the error can list what the key does have.
void require_stored_value(const std::vector<std::string>& keys,
                          const std::vector<std::vector<ParameterValue>>& points, const PointFilter& filter,
                          std::string_view option, std::string_view text) {
    std::vector<std::string> values;
    for (const auto& point : points) {
        if (filter.key >= point.size()) continue;
        if (same_value(point[filter.key], filter.value)) return;
        const std::string value = value_text(point[filter.key]);
        if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
    }
    throw UnknownName(fmt::format(
        "{} \"{}\": \"{}\" never has the value {}; its values: {}", option, text, keys[filter.key],
        filter.value, values.empty() ? "none (no point is stored)" : conventions::quoted_list(values)));
}

// Filters combine as "and": two different values for one key keep nothing, and an empty list keeps
// every point.
bool kept(const std::vector<PointFilter>& filters, const std::vector<ParameterValue>& values) {
    return std::all_of(filters.begin(), filters.end(), [&](const PointFilter& f) {
        return f.key < values.size() && same_value(values[f.key], f.value);
    });
}

void keep_points(Summary& summary, const std::vector<PointFilter>& filters) {
    // Leaves the summary untouched, including the total of flagged runs, when nothing is filtered.
    if (filters.empty()) return;
    const auto dropped = [&](const auto& item) { return !kept(filters, item.values); };
    std::erase_if(summary.points, dropped);
    std::erase_if(summary.rows, dropped);
    std::erase_if(summary.precision, dropped);
    std::erase_if(summary.flagged_per_point, dropped);
    // A flagged run has its values inside `run`, so the predicate used for the other lists does
    // not fit.
    std::erase_if(summary.flagged, [&](const FlaggedRun& f) { return !kept(filters, f.run.values); });
    summary.flagged_runs = 0;
    // The total is rebuilt from the points that remain, so this must come after they have been
    // filtered.
    for (const auto& point : summary.flagged_per_point) summary.flagged_runs += point.flagged;
}

PointTable point_table(const Summary& summary, const std::vector<Quantity>& quantities,
                       const std::vector<PointFilter>& filters) {
    PointTable table;
    table.keys = summary.keys;
    table.quantities = quantities;
    // Holds pointers into summary.rows, used within this call only; the figures are copied into
    // the table.
    std::map<std::pair<std::int64_t, std::size_t>, const SummaryRow*> cells;
    for (const auto& row : summary.rows)
        for (std::size_t q = 0; q < quantities.size(); ++q)
            if (row.process == quantities[q].process && row.scalar == quantities[q].scalar)
                cells[{row.point_id, q}] = &row;
    for (const auto& point : summary.points) {
        if (!kept(filters, point.values)) continue;
        PointTable::Row row{point.point_id, point.values, point.runs, {}};
        for (std::size_t q = 0; q < quantities.size(); ++q) {
            const auto found = cells.find({point.point_id, q});
            // A quantity the point lacks still gets a cell, with n 0 and NaN figures, so the cells
            // of a row stay parallel to `quantities`.
            if (found == cells.end())
                row.cells.push_back({0, not_a_number, not_a_number, not_a_number});
            else
                row.cells.push_back({found->second->n, found->second->mean, found->second->stddev,
                                     found->second->half_width});
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

// Rounds both numbers to the place of the half-width's second significant digit. For a half-width
// of 0.0234 log10 is about -1.63, its floor -2 and the place -3, so a mean of 1.23456 prints as
// 1.235 with 0.023. A half-width of 234 gives place 1, and 5678 becomes 5680 with 230.
RoundedInterval rounded(double mean, double half_width) {
    if (!std::isfinite(mean)) return {run_output::format_number(mean), run_output::format_number(half_width)};
    // The logarithm below needs a positive finite half-width, so without one the mean is given
    // with six significant digits.
    if (!std::isfinite(half_width) || half_width <= 0.0) {
        const std::string text = fmt::format("{:.6g}", mean);
        return {text, run_output::format_number(half_width)};
    }
    // The place of the half-width's second significant digit, after
    // rounding it there (0.0996 becomes 0.10, whose second digit is one
    // place further left).
    int place = static_cast<int>(std::floor(std::log10(half_width))) - 1;
    const double unit = std::pow(10.0, place);
    if (std::round(half_width / unit) >= 100.0) ++place;
    return {at_place(mean, place), at_place(half_width, place)};
}

// ---- Comparing points -------------------------------------------------------

namespace {

// Per point, per quantity: the counted runs' values by seed.
using SeedValues = std::map<std::uint64_t, double>;

// Prefers the interval of the differences between runs that share a seed, since the variation
// common to both runs cancels in them. With fewer than two such pairs it falls back to comparing
// the two means as independent samples.
Difference difference_of(const SeedValues& at, const SeedValues& base, double confidence) {
    Difference d;
    std::vector<double> pairs;
    for (const auto& [seed, value] : at) {
        const auto found = base.find(seed);
        if (found != base.end() && std::isfinite(value) && std::isfinite(found->second))
            pairs.push_back(value - found->second);
    }
    std::vector<double> a;
    std::vector<double> b;
    for (const auto& [seed, value] : at) a.push_back(value);
    for (const auto& [seed, value] : base) b.push_back(value);
    const Interval x = interval(a, confidence);
    const Interval y = interval(b, confidence);
    // These means cover all finite values, not just the pairs, so the paired difference need not
    // equal mean minus baseline. Seeds 1, 2, 3 with 10, 12, 20 against seeds 1, 2 with 9, 10 have
    // means 14 and 9.5, but a paired difference of (1 + 2) / 2 = 1.5.
    d.mean = x.mean;
    d.baseline = y.mean;
    d.baseline_n = y.n;
    if (pairs.size() >= 2) {
        const Interval p = interval(pairs, confidence);
        d.paired = true;
        d.n = p.n;
        d.difference = p.mean;
        d.half_width = p.half_width;
        return d;
    }
    // Welch: the two means' difference with the Welch-Satterthwaite degrees
    // of freedom.
    d.paired = false;
    // Without pairing, `n` counts the point's own values; those of the baseline are in
    // `baseline_n`.
    d.n = x.n;
    d.difference = x.mean - y.mean;
    d.half_width = not_a_number;
    // A variance needs two values on either side; otherwise the difference is given and the
    // half-width stays NaN.
    if (x.n >= 2 && y.n >= 2) {
        const double vx = x.stddev * x.stddev / static_cast<double>(x.n);
        const double vy = y.stddev * y.stddev / static_cast<double>(y.n);
        const double se = std::sqrt(vx + vy);
        // With 5 values and equal variances on both sides this gives 8 degrees of freedom. If
        // neither side varies it is 0 / 0, which is why the quantile is asked for only when `se`
        // is positive.
        const double nu = (vx + vy) * (vx + vy) /
                          (vx * vx / static_cast<double>(x.n - 1) + vy * vy / static_cast<double>(y.n - 1));
        d.half_width = se > 0.0 ? student_t_quantile_dof(confidence, nu) * se : 0.0;
    }
    return d;
}

}  // namespace

// `spec` is KEY=VALUE and names the baseline. Each remaining point is set against the point that
// has this value and agrees in the other keys. The result has one row per point and quantity, the
// rows of a point adjacent and in the order of `quantities`, as comparison_rows() needs them.
Comparison compare(const Store& store, const Summary& summary, const std::string& spec,
                   const std::vector<Quantity>& quantities, const std::vector<PointFilter>& filters,
                   double confidence, bool include_flagged) {
    const auto parsed = parse_filters(summary.keys, {spec}, "--compare");
    Comparison comparison;
    // One text was passed and parse_filters() either throws or returns one filter per text, so
    // front() exists.
    comparison.key = parsed.front().key;
    comparison.baseline = parsed.front().value;
    const std::size_t key = comparison.key;
    std::vector<std::vector<ParameterValue>> points;
    for (const auto& p : summary.points) points.push_back(p.values);
    require_stored_value(summary.keys, points, parsed.front(), "--compare", spec);
    const auto baseline_point =
        std::find_if(summary.points.begin(), summary.points.end(),
                     [&](const SummaryPoint& p) { return same_value(p.values[key], comparison.baseline); });
    // Keeps the value as the store holds it, since the user may have spelt it differently, 24.0
    // for 24.
    if (baseline_point != summary.points.end()) comparison.baseline_value = baseline_point->values[key];
    std::map<std::pair<std::int64_t, std::size_t>, SeedValues> values;
    for (const auto& run : read_run_values(store)) {
        const RunStanding s = standing(run.run.status, run.run.audit_ok);
        // The same choice of runs as in summarize(), provided that the caller passes the same
        // `include_flagged`.
        if (s == RunStanding::Failed || (s == RunStanding::Flagged && !include_flagged)) continue;
        for (const auto& [process, scalar, value] : run.values)
            for (std::size_t q = 0; q < quantities.size(); ++q)
                if (quantities[q].process == process && quantities[q].scalar == scalar)
                    values[{run.run.point_id, q}][run.run.seed] = value;
    }
    const auto others_equal = [&](const SummaryPoint& a, const SummaryPoint& b) {
        // A computed key follows the others: it differs with the compared key.
        for (std::size_t k = 0; k < summary.keys.size(); ++k)
            if (k != key && !(k < summary.computed.size() && summary.computed[k]) &&
                a.values[k] != b.values[k])
                return false;
        return true;
    };
    for (const auto& point : summary.points) {
        // Filters restrict the points being compared, not the baseline: it is searched among all
        // points of the summary, even one the filters would drop.
        if (same_value(point.values[key], comparison.baseline) || !kept(filters, point.values)) continue;
        const auto base =
            std::find_if(summary.points.begin(), summary.points.end(), [&](const SummaryPoint& b) {
                return same_value(b.values[key], comparison.baseline) && others_equal(point, b);
            });
        if (base == summary.points.end()) {
            // Points without a partner are reported separately instead of being dropped silently.
            comparison.unmatched.push_back(point.values);
            continue;
        }
        for (std::size_t q = 0; q < quantities.size(); ++q) {
            // A lookup of a quantity that was never stored inserts an empty entry, which yields
            // NaN figures with n 0. The second insertion does not disturb the first reference, as
            // std::map entries stay in place.
            Difference d =
                difference_of(values[{point.point_id, q}], values[{base->point_id, q}], confidence);
            d.point_id = point.point_id;
            d.values = point.values;
            d.quantity = quantities[q];
            comparison.rows.push_back(std::move(d));
        }
    }
    return comparison;
}

}  // namespace cpchsim::study

namespace cpchsim::study {

// Puts a key "study" in front of the others, with labels[i] as its value for parts[i], so `labels`
// needs an entry per part. The confidence and the other settings come from the first part. No
// parts give an empty summary.
Summary with_study_key(const std::vector<Summary>& parts, const std::vector<std::string>& labels) {
    Summary merged;
    if (parts.empty()) return merged;
    merged = parts.front();
    merged.keys.insert(merged.keys.begin(), "study");
    // Padding to the number of keys before the insertion keeps label k beside key k even if the
    // stored list was shorter; `computed` is treated the same way below.
    merged.labels.resize(parts.front().keys.size());
    merged.labels.insert(merged.labels.begin(), "{}");
    merged.computed.resize(parts.front().keys.size());
    // Not being computed, the study counts in compare(), so a comparison over another key stays
    // within one study.
    merged.computed.insert(merged.computed.begin(), false);
    merged.points.clear();
    merged.rows.clear();
    merged.precision.clear();
    merged.flagged.clear();
    merged.flagged_per_point.clear();
    merged.flagged_runs = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Summary& part = parts[i];
        // The order of the keys counts as well, since values are matched to keys by position.
        if (part.keys != parts.front().keys)
            throw UnknownName(
                fmt::format("the stores {} and {} vary different keys ({} against {}); one report "
                            "draws stores of one family",
                            labels.front(), labels[i], conventions::quoted_list(parts.front().keys),
                            conventions::quoted_list(part.keys)));
        // Point ids may repeat between stores. Each part gets its own range, point 3 of the third
        // part becoming 2 * study_point_stride + 3, which keeps them apart as long as ids stay
        // below the stride.
        const std::int64_t offset = static_cast<std::int64_t>(i) * study_point_stride;
        const auto with_label = [&](std::vector<ParameterValue> values) {
            // Values must move along with the keys: the label goes first, where "study" was
            // inserted.
            values.insert(values.begin(), labels[i]);
            return values;
        };
        for (auto point : part.points) {
            point.point_id += offset;
            point.values = with_label(point.values);
            merged.points.push_back(std::move(point));
        }
        for (auto row : part.rows) {
            row.point_id += offset;
            row.values = with_label(row.values);
            merged.rows.push_back(std::move(row));
        }
        for (auto status : part.precision) {
            status.point_id += offset;
            status.values = with_label(status.values);
            merged.precision.push_back(std::move(status));
        }
        for (auto flagged : part.flagged) {
            flagged.run.values = with_label(flagged.run.values);
            merged.flagged.push_back(std::move(flagged));
        }
        for (auto point : part.flagged_per_point) {
            point.point_id += offset;
            point.values = with_label(point.values);
            merged.flagged_per_point.push_back(std::move(point));
        }
        merged.flagged_runs += part.flagged_runs;
    }
    return merged;
}

}  // namespace cpchsim::study
