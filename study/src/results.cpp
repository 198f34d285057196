#include <cpchsim/study/results.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include <cpchsim/study/sqlite_statement.hpp>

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
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

// P(|T| <= t) with nu degrees of freedom.
double two_sided_t(double t, double nu) { return 1.0 - incomplete_beta(nu / 2.0, 0.5, nu / (nu + t * t)); }

struct RunValues {
    StoredRun run;
    std::vector<std::tuple<std::string, std::string, double>> values;  // process, scalar, value
};

std::vector<RunValues> read_run_values(const Store& store) {
    auto* db = static_cast<sqlite3*>(store.handle());
    std::vector<RunValues> runs;
    std::map<std::int64_t, std::size_t> index;
    for (auto& run : store.runs()) {
        index[run.run_id] = runs.size();
        runs.push_back({std::move(run), {}});
    }
    // The run a row belongs to; a row of no run is damage.
    const auto run_of = [&](std::int64_t run_id, const char* table) -> RunValues& {
        const auto found = index.find(run_id);
        if (found == index.end())
            damaged(store.path(), fmt::format("a row of {} belongs to run {}, which the store does not hold",
                                              table, run_id));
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

bool listed(const Precision& precision, const SummaryRow& row) {
    for (const auto& name : precision.scalars) {
        if (row.process == derived_process && name == row.scalar) return true;
        if (name == row.process + "." + row.scalar) return true;
    }
    return false;
}

}  // namespace

double student_t_quantile(double confidence, std::int64_t n) {
    if (n < 2 || !(confidence > 0.0 && confidence < 1.0)) return not_a_number;
    const double nu = static_cast<double>(n - 1);
    double low = 0.0;
    double high = 1.0;
    while (two_sided_t(high, nu) < confidence) high *= 2.0;
    for (int i = 0; i < 200 && high - low > 1e-13 * high; ++i) {
        const double mid = 0.5 * (low + high);
        if (two_sided_t(mid, nu) < confidence)
            low = mid;
        else
            high = mid;
    }
    return 0.5 * (low + high);
}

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
    return text.substr(0, text.find('\n'));
}

// Why a run is not sound, in words.
std::string why_not_sound(sqlite3* db, const StoredRun& run) {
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

Summary summarize(const Store& store, double confidence, bool include_flagged) {
    auto* db = static_cast<sqlite3*>(store.handle());
    const StoredStudy study = store.study();
    Summary summary;
    summary.keys = study.keys;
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
    std::vector<Series> series;
    std::map<std::tuple<std::int64_t, std::string, std::string>, std::size_t> index;
    std::map<std::int64_t, std::int64_t> sound_runs;
    std::map<std::int64_t, std::int64_t> flagged_runs;
    std::map<std::int64_t, std::vector<ParameterValue>> point_values;
    for (const auto& run : runs) {
        point_values[run.run.point_id] = run.run.values;
        const RunStanding standing_of_run = standing(run.run.status, run.run.audit_ok);
        if (standing_of_run != RunStanding::Sound)
            summary.flagged.push_back({run.run, standing_of_run, why_not_sound(db, run.run)});
        if (standing_of_run == RunStanding::Failed) continue;
        if (standing_of_run == RunStanding::Flagged) {
            ++summary.flagged_runs;
            ++flagged_runs[run.run.point_id];
            if (!include_flagged) continue;
        } else {
            ++sound_runs[run.run.point_id];
        }
        for (const auto& [process, scalar, value] : run.values) {
            const auto key = std::make_tuple(run.run.point_id, process, scalar);
            auto found = index.find(key);
            if (found == index.end()) {
                found = index.emplace(key, series.size()).first;
                series.push_back({run.run.point_id, run.run.values, process, scalar, {}});
            }
            series[found->second].samples.push_back(value);
        }
    }
    std::stable_sort(series.begin(), series.end(),
                     [](const Series& a, const Series& b) { return a.point_id < b.point_id; });
    for (const auto& s : series) {
        const Interval i = interval(s.samples, confidence);
        summary.rows.push_back({s.point_id, s.values, s.process, s.scalar, i.n, i.mean, i.stddev,
                                i.half_width, confidence,
                                flagged_runs.count(s.point_id) ? flagged_runs.at(s.point_id) : 0});
    }
    for (const auto& [point_id, count] : flagged_runs)
        summary.flagged_per_point.push_back({point_id, point_values[point_id], count});
    if (study.precision) {
        for (const auto& [point_id, values] : point_values) {
            PrecisionStatus status{point_id, values, sound_runs[point_id], true, false};
            bool any = false;
            for (const auto& s : series) {
                if (s.point_id != point_id) continue;
                SummaryRow row{
                    point_id, {}, s.process, s.scalar, 0, 0.0, 0.0, 0.0, study.precision->confidence};
                if (!listed(*study.precision, row)) continue;
                any = true;
                if (!within_target(*study.precision, interval(s.samples, study.precision->confidence)))
                    status.reached = false;
            }
            if (!any) status.reached = false;
            status.stopped_at_max = !status.reached && status.replications >= study.precision->max;
            summary.precision.push_back(std::move(status));
        }
    }
    return summary;
}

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

std::vector<RunValueRow> run_values(const Store& store) {
    std::vector<RunValueRow> rows;
    for (const auto& run : read_run_values(store))
        for (const auto& [process, scalar, value] : run.values)
            rows.push_back({run.run, process, scalar, value});
    return rows;
}

}  // namespace cpchsim::study

namespace cpchsim::study {

std::vector<std::int64_t> next_replications(const Store& store, const Precision& precision,
                                            const std::vector<std::int64_t>& point_ids,
                                            const std::vector<std::int64_t>& replications) {
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < point_ids.size(); ++i) index[point_ids[i]] = i;
    // Per point, per listed (process, scalar): the samples.
    std::vector<std::map<std::pair<std::string, std::string>, std::vector<double>>> samples(point_ids.size());
    for (const auto& run : read_run_values(store)) {
        const auto found = index.find(run.run.point_id);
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
        if (now >= precision.max) continue;
        // No sound run so far (every one failed or is flagged): more runs of
        // the same scenario would fail the same way, so the point stops.
        if (samples[i].empty()) continue;
        bool reached = !samples[i].empty();
        double wanted = static_cast<double>(now);
        for (const auto& [name, values] : samples[i]) {
            const Interval in = interval(values, precision.confidence);
            if (within_target(precision, in)) continue;
            reached = false;
            const double target = precision.relative_half_width * std::fabs(in.mean);
            if (in.n >= 2 && target > 0.0 && std::isfinite(in.half_width))
                wanted = std::max(wanted, std::ceil(static_cast<double>(in.n) * (in.half_width / target) *
                                                    (in.half_width / target)));
            else
                wanted = std::max(wanted, 2.0 * static_cast<double>(now));
        }
        if (reached) continue;
        const double capped =
            std::min({wanted, 2.0 * static_cast<double>(now), static_cast<double>(precision.max)});
        next[i] = std::max(now + 1, static_cast<std::int64_t>(capped));
        next[i] = std::min(next[i], precision.max);
    }
    return next;
}

}  // namespace cpchsim::study
