/*
 * Turns a study summary into figures ready to draw: it picks the x axis and the measures, then
 * groups the summary's rows into labelled lines of points sorted by x. choose_axis and
 * choose_measures check a request against the summary and throw ReportError when it cannot be met;
 * their results go to make_figure or make_comparison_figure. Both builders split the rows into
 * lines by the text of series_label, with legend_keys deciding which keys that text names. The
 * caller's used_names carries the stems already taken from one call to the next, so one report
 * needs one such vector for its figures.
 */
#include <cpchsim/report/figures.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>

namespace cpchsim::report {

using study::ParameterValue;
using study::Summary;
using study::SummaryRow;

// Per key, whether the legends name it (see below).
std::vector<bool> legend_keys(const Summary& summary, std::size_t sweep_key);
// Takes the mask of legend_keys ready made, so that a loop over rows works it out once instead of
// scanning the points again for each row.
std::string series_label(const Summary& summary, const std::vector<bool>& shown,
                         const std::vector<ParameterValue>& values);

namespace {

// Along its sweep, the default key sets the load when G grows by this factor.
constexpr double load_key_growth = 1.5;

bool is_derived(const SummaryRow& row) { return row.process == study::derived_process; }

bool is_offered_load_name(const std::string& name) {
    return name == offered_load || name == offered_load_short;
}

// Axis titles: the measure's or key's name and its unit, where known; a
// PROCESS.ATTRIBUTE key by its attribute.
std::string with_unit(const std::string& name) {
    static const std::map<std::string, std::string> units = {
        {offered_load, "packets/slot"},
        {throughput, "packets/slot"},
        {study::measure::loss_ratio, "lost / generated packets"},

        {"run.duration", "s"},
        {"Interarrival Time", "slots"},
    };
    // The whole name is tried first, then the part after its first dot: "src.Interarrival Time"
    // misses, "Interarrival Time" is found, and the result is "src.Interarrival Time (slots)". A
    // name without an entry comes back bare.
    auto found = units.find(name);
    if (found == units.end() && name.find('.') != std::string::npos)
        found = units.find(name.substr(name.find('.') + 1));
    return found == units.end() ? name : fmt::format("{} ({})", name, found->second);
}

// A scalar's name in words where its own name is cryptic.
std::string in_words(const std::string& scalar) {
    static const std::map<std::string, std::string> words = {
        {umts::scalar::kPreamblesPerPacket, "mean preamble count per packet"},
        {umts::scalar::kMeanWaitingSlots, "mean waiting slots per packet"},
        {umts::scalar::kReceivedPercent, "packets received per packet generated (%)"},
    };
    const auto found = words.find(scalar);
    return found == words.end() ? scalar : found->second;
}

// What each run's value of a measure is over, for the caption.
std::string taken_over(const Measure& measure) {
    // Empty for a process's own scalar and for a derived measure not among the columns; the
    // caption then has no parentheses.
    if (measure.process != study::derived_process) return {};
    for (const auto& column : study::measure::columns)
        if (measure.scalar == column.name)
            return fmt::format("{} of a run is over its {}", column.name, column.over);
    return {};
}

// Goes by the type held, so a text that spells a number still gives nothing. A 64-bit integer
// beyond 2^53 may be rounded as it becomes a double.
std::optional<double> number(const ParameterValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

// The summary rows of one measure, in point order.
std::vector<const SummaryRow*> rows_of(const Summary& summary, const Measure& measure) {
    // The pointers lead into summary.rows, so they hold only while the summary lives and its rows
    // are not changed.
    std::vector<const SummaryRow*> rows;
    for (const auto& row : summary.rows)
        if (row.process == measure.process && row.scalar == measure.scalar) rows.push_back(&row);
    return rows;
}

// The offered load G at each point.
std::map<std::int64_t, const SummaryRow*> offered_load_by_point(const Summary& summary) {
    // Rows with n == 0 are entered too, so whoever uses the mean has to check n first. The
    // pointers lead into the summary's own rows.
    std::map<std::int64_t, const SummaryRow*> load;
    for (const auto& row : summary.rows)
        if (is_derived(row) && row.scalar == offered_load) load[row.point_id] = &row;
    return load;
}

bool is_computed(const Summary& summary, std::size_t key);

// True when G grows by load_key_growth or more along the key in every
// series of the other keys.
bool key_sets_load(const Summary& summary, std::size_t key) {
    const auto load = offered_load_by_point(summary);
    if (load.empty()) return false;
    std::map<std::string, std::pair<double, double>> range;  // series label -> (min, max) of G
    const auto shown = legend_keys(summary, key);
    for (const auto& [point, row] : load) {
        // One point without a run, or with a G that is not positive, settles the answer: the ratio
        // below needs a positive minimum. The negated comparison also catches a NaN mean, which
        // "mean <= 0.0" would let through.
        if (row->n == 0 || !(row->mean > 0.0)) return false;
        // The first point of a series sets both ends of its range and later ones widen it, so the
        // order of the points does not matter, nor whether G rises or falls along the key.
        auto [it, fresh] = range.try_emplace(series_label(summary, shown, row->values), row->mean, row->mean);
        it->second.first = std::min(it->second.first, row->mean);
        it->second.second = std::max(it->second.second, row->mean);
    }
    // A series from 0.2 to 0.4 passes, since 0.4 >= 1.5 * 0.2 = 0.3; one from 0.5 to 0.7 fails,
    // since 0.7 < 0.75, and makes the whole answer false. The map has an entry by now, so the test
    // is not true for want of series.
    return std::all_of(range.begin(), range.end(),
                       [](const auto& r) { return r.second.second >= load_key_growth * r.second.first; });
}

// The list of flags may be shorter than the keys; a key past its end counts as not computed.
bool is_computed(const Summary& summary, std::size_t key) {
    return key < summary.computed.size() && summary.computed[key];
}

// A single text value in one row makes the key unfit. With no rows the answer is true, as for any
// test over an empty range.
bool all_numbers(const Summary& summary, std::size_t key) {
    return std::all_of(summary.rows.begin(), summary.rows.end(), [&](const SummaryRow& row) {
        return key < row.values.size() && number(row.values[key]);
    });
}

// The first of the keys of numbers with the most values: the one a line
// runs along, so that the lines are the fewer combinations of the others.
std::size_t longest_key(const Summary& summary) {
    // Values are told apart by their text, and only the number of distinct ones is used. The
    // summary needs at least one key for the result to be a valid index, which choose_axis checks
    // beforehand.
    std::vector<std::vector<std::string>> values(summary.keys.size());
    for (const auto& row : summary.rows)
        for (std::size_t k = 0; k < values.size() && k < row.values.size(); ++k) {
            const std::string text = study::value_text(row.values[k]);
            if (std::find(values[k].begin(), values[k].end(), text) == values[k].end())
                values[k].push_back(text);
        }
    // Keys of numbers first: a key of texts (run.tie_order) cannot be an axis;
    // a computed key follows the others, so the lines run along one of those.
    std::size_t longest = 0;
    for (std::size_t k = 1; k < values.size(); ++k) {
        const bool numbers = all_numbers(summary, k) && !is_computed(summary, k);
        const bool best_numbers = all_numbers(summary, longest) && !is_computed(summary, longest);
        // A key that is numeric and not computed beats one that is not, whatever their counts;
        // between two of the same kind only a strictly larger count wins, so a tie keeps the
        // earlier key. With a text key of 5 values, then numeric keys of 3, 4 and 4, longest goes
        // 0, 1, 2 and stays at 2.
        if ((numbers && !best_numbers) ||
            (numbers == best_numbers && values[k].size() > values[longest].size()))
            longest = k;
    }
    // May still be a key of texts when there is no better one; choose_axis then rejects it unless
    // the points are drawn at G.
    return longest;
}

// The first use keeps the bare name and later ones get _2, _3 and so on. Each candidate is looked
// up as well, so with "a" and "a_2" taken the next "a" becomes "a_3". An empty name, which
// file_stem gives for a text without letters or digits, becomes "figure".
std::string unique_name(std::string name, std::vector<std::string>& used) {
    if (name.empty()) name = "figure";
    std::string candidate = name;
    for (int i = 2; std::find(used.begin(), used.end(), candidate) != used.end(); ++i)
        candidate = fmt::format("{}_{}", name, i);
    used.push_back(candidate);
    return candidate;
}

}  // namespace

// A leading run adds nothing, because the stem is still empty, and a trailing '_' is removed:
// "offered load (G)" gives "offered_load_G". The plain ranges keep ASCII only and do not depend on
// the locale.
std::string file_stem(const std::string& text) {
    std::string stem;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep)
            stem += c;
        else if (!stem.empty() && stem.back() != '_')
            stem += '_';
    }
    while (!stem.empty() && stem.back() == '_') stem.pop_back();
    return stem;
}

// Gives one flag per key of the summary. The sweep key and computed keys stay false in both passes
// below.
std::vector<bool> legend_keys(const Summary& summary, std::size_t sweep_key) {
    // A computed key follows the others along the line; along a computed
    // key, the free variables (names without a dot) it reads follow it; a
    // key with one value at every point (a --where) tells no line apart.
    const bool along_computed = is_computed(summary, sweep_key);
    std::vector<bool> shown(summary.keys.size(), false);
    for (std::size_t k = 0; k < summary.keys.size(); ++k) {
        if (k == sweep_key || is_computed(summary, k)) continue;
        if (along_computed && summary.keys[k].find('.') == std::string::npos) continue;
        shown[k] =
            std::any_of(summary.points.begin(), summary.points.end(), [&](const study::SummaryPoint& p) {
                // Comparing with the first point is enough: if no point differs from it, all are
                // alike. front() is reached only while visiting a point, so an empty list is no
                // problem.
                return k < p.values.size() && p.values[k] != summary.points.front().values[k];
            });
    }
    // With every key alike at every point, the keys still name the one line.
    if (std::none_of(shown.begin(), shown.end(), [](bool b) { return b; }))
        for (std::size_t k = 0; k < summary.keys.size(); ++k)
            shown[k] = k != sweep_key && !is_computed(summary, k) &&
                       !(along_computed && summary.keys[k].find('.') == std::string::npos);
    return shown;
}

// The text is also the identity of a line: the figure builders put rows with equal labels in one
// series. Keys appear in the summary's order, and the label is empty when no key is shown.
std::string series_label(const Summary& summary, const std::vector<bool>& shown,
                         const std::vector<ParameterValue>& values) {
    std::string label;
    for (std::size_t k = 0; k < summary.keys.size() && k < values.size(); ++k) {
        if (k >= shown.size() || !shown[k]) continue;
        if (!label.empty()) label += ", ";
        label += study::label_text(k < summary.labels.size() ? summary.labels[k] : std::string(),
                                   summary.keys[k], values[k]);
    }
    return label;
}

// Works out the mask on each call, which suits a single label.
std::string series_label(const Summary& summary, std::size_t sweep_key,
                         const std::vector<ParameterValue>& values) {
    return series_label(summary, legend_keys(summary, sweep_key), values);
}

Axis choose_axis(const Summary& summary, const std::string& wanted) {
    // Without this check longest_key would return 0 for a key that does not exist.
    if (summary.keys.empty())
        throw ReportError("the study varies no key, so there is nothing to draw against");
    Axis axis;
    // Set before the request is looked at, so that a request for G keeps its lines along this key;
    // only a key asked for by name replaces it.
    axis.sweep_key = longest_key(summary);
    if (wanted.empty()) {
        axis.at_offered_load = key_sets_load(summary, axis.sweep_key);
    } else if (is_offered_load_name(wanted)) {
        if (offered_load_by_point(summary).empty())
            throw ReportError(
                fmt::format("--x {}: the store has no offered load G (no traffic source "
                            "reports \"{}\")",
                            wanted, umts::scalar::kPacketsPerSlot));
        axis.at_offered_load = true;
    } else {
        const auto found = std::find(summary.keys.begin(), summary.keys.end(), wanted);
        if (found == summary.keys.end()) {
            // A copy with "G" added, so that both the list of choices and the suggestion for a
            // misspelt name include it.
            auto choices = summary.keys;
            choices.push_back(offered_load_short);
            throw ReportError(fmt::format("--x \"{}\": not a varied key of this study; choose one of {}{}",
                                          wanted, conventions::quoted_list(choices),
                                          conventions::did_you_mean(wanted, choices)));
        }
        axis.sweep_key = static_cast<std::size_t>(found - summary.keys.begin());
    }
    // At the offered load x comes from the measured G, so the sweep key may then hold texts.
    // Otherwise one text value rejects it, even when it was picked by default.
    if (!axis.at_offered_load && !all_numbers(summary, axis.sweep_key))
        throw ReportError(
            fmt::format("\"{}\" has values that are not numbers and cannot be the x axis; choose "
                        "another with --x",
                        summary.keys[axis.sweep_key]));
    return axis;
}

std::vector<Measure> choose_measures(const Summary& summary, const std::vector<std::string>& names,
                                     std::string_view option) {
    std::vector<Measure> chosen;
    if (names.empty()) {
        // Each default is resolved by its own call, so an unknown one skips only itself and the
        // rest are still looked up. The order here is the order of the result.
        for (const char* name : {throughput, study::measure::loss_ratio, study::measure::access_delay,
                                 umts::scalar::kPreamblesPerPacket}) {
            try {
                for (auto& q : study::resolve_names(summary, {name}, option))
                    chosen.push_back({std::move(q.process), std::move(q.scalar)});
            } catch (const study::UnknownName&) {
                // A default the store lacks is left out.
            }
        }
        return chosen;
    }
    // Names given by the user are resolved together, and an unknown one ends the request: the
    // message is kept but the type becomes ReportError.
    try {
        for (auto& q : study::resolve_names(summary, names, option))
            chosen.push_back({std::move(q.process), std::move(q.scalar)});
    } catch (const study::UnknownName& error) {
        throw ReportError(error.what());
    }
    return chosen;
}

Figure make_figure(const Summary& summary, const Axis& axis, const Measure& measure,
                   std::vector<std::string>& used_names) {
    Figure figure;
    figure.measure = measure;
    figure.sweep_key = summary.keys.at(axis.sweep_key);
    const bool derived = measure.process == study::derived_process;
    const std::string y_name = derived ? measure.scalar : measure.process + "." + measure.scalar;
    const std::string x_name = axis.at_offered_load ? std::string(offered_load) : figure.sweep_key;
    // The stem comes from "PROCESS.SCALAR", so the same scalar of two processes normally gets two
    // different names without a number added.
    figure.name = unique_name(file_stem(y_name), used_names);
    const std::string words =
        derived ? measure.scalar : fmt::format("{} ({})", in_words(measure.scalar), measure.process);
    figure.title = fmt::format("{} against {}", words, x_name);
    // Only an ASCII small letter is raised. Reading the first character needs no check, since the
    // title contains at least " against ".
    if (figure.title[0] >= 'a' && figure.title[0] <= 'z')
        figure.title[0] = static_cast<char>(figure.title[0] - 'a' + 'A');
    figure.x_label = with_unit(x_name);
    figure.y_label = derived ? with_unit(measure.scalar)
                             : fmt::format("{} ({})", with_unit(in_words(measure.scalar)), measure.process);
    // The reference curves are formulas in G, so they fit only throughput drawn at G, not
    // throughput drawn at a key's values.
    figure.throughput_references = axis.at_offered_load && derived && measure.scalar == throughput;

    const auto load = offered_load_by_point(summary);
    const auto shown = legend_keys(summary, axis.sweep_key);
    std::map<std::string, std::size_t> series_index;
    for (const SummaryRow* row : rows_of(summary, measure)) {
        // Skipped before a series is looked up, so a combination of keys with no usable point gets
        // no empty line in the legend.
        if (row->n == 0) continue;
        std::optional<double> x;
        if (axis.at_offered_load) {
            const auto g = load.find(row->point_id);
            // x is the mean G over the runs of this same point; a point without one is left out of
            // the figure.
            if (g != load.end() && g->second->n > 0) x = g->second->mean;
        } else {
            x = number(row->values.at(axis.sweep_key));
        }
        // A NaN would break the ordering that the sort below relies on, and an infinite x would
        // spoil the range used to choose a log axis.
        if (!x || !std::isfinite(*x)) continue;
        const std::string label = series_label(summary, shown, row->values);
        // The map stores the index the new series is about to get, and the series is appended only
        // when the label is new, which keeps the two in step. An index stays valid as the vector
        // grows, where a pointer might not.
        auto [it, fresh] = series_index.try_emplace(label, figure.series.size());
        if (fresh) figure.series.push_back({label, {}});
        figure.series[it->second].points.push_back(
            {*x, row->mean, row->half_width, row->n, study::value_text(row->values.at(axis.sweep_key))});
    }
    // With no points, low stays infinite and high 0, so the test below gives a linear axis.
    double low = INFINITY;
    double high = 0.0;
    for (auto& series : figure.series) {
        // Needed above all at G, which need not rise in the order of the rows. Stable, so points
        // with equal x keep their point order.
        std::stable_sort(series.points.begin(), series.points.end(),
                         [](const PlotPoint& a, const PlotPoint& b) { return a.x < b.x; });
        for (const auto& p : series.points) {
            low = std::min(low, p.x);
            high = std::max(high, p.x);
        }
    }
    // 0.01 to 0.5 is logarithmic, since 0.5 > 0.1; 1 to 10 is not, being exactly a decade. A zero
    // or negative x rules it out, having no logarithm.
    figure.log_x = low > 0.0 && high > 10.0 * low;
    std::int64_t fewest = 0;
    std::int64_t most = 0;
    for (const auto& series : figure.series)
        for (const auto& p : series.points) {
            // 0 stands for "not set yet", which works because rows with n == 0 were skipped above.
            // Counts of 5, 3 and 5 give "3 to 5" in the caption.
            fewest = fewest == 0 ? p.n : std::min(fewest, p.n);
            most = std::max(most, p.n);
        }
    const std::string over = taken_over(measure);
    figure.caption =
        fmt::format("Each point: the mean of one value per run over n = {} runs{}.",
                    fewest == most ? std::to_string(most) : fmt::format("{} to {}", fewest, most),
                    over.empty() ? "" : fmt::format(" ({})", over));
    return figure;
}

}  // namespace cpchsim::report

namespace cpchsim::report {

Figure make_comparison_figure(const Summary& summary, const study::Comparison& comparison, const Axis& axis,
                              const Measure& measure, std::vector<std::string>& used_names) {
    // The plain figure is built only for its labels and axis settings. Its stem goes to a
    // throwaway list, since in used_names it would block a name that this figure does not use.
    std::vector<std::string> scratch;
    Figure figure = make_figure(summary, axis, measure, scratch);
    // at() throws for a key out of range, so the plain indexing with the same key further down can
    // rely on it.
    const std::string baseline = fmt::format("{} = {}", summary.keys.at(comparison.key), comparison.baseline);
    const std::string y_name = study::column_name({measure.process, measure.scalar});
    figure.name = unique_name("difference_" + file_stem(y_name) + "_to_" + file_stem(baseline), used_names);
    // The baseline in the legends' words ("waiting time 1 slot").
    const std::size_t key = comparison.key;
    const std::string baseline_words = study::label_text(
        key < summary.labels.size() ? summary.labels[key] : "", summary.keys[key], comparison.baseline_value);
    // Has to come before the y label gets its prefix, or the title would read "Difference in
    // difference in ...".
    figure.title = fmt::format("Difference in {} to {}", figure.y_label, baseline_words);
    figure.y_label = fmt::format("difference in {}", figure.y_label);
    figure.throughput_references = false;
    figure.zero_line = true;
    // Drops the measured means but keeps log_x, which was worked out from the x values of the
    // plain figure.
    figure.series.clear();
    bool all_paired = true;
    const auto load = offered_load_by_point(summary);
    const auto shown = legend_keys(summary, axis.sweep_key);
    std::map<std::string, std::size_t> series_index;
    for (const auto& d : comparison.rows) {
        if (d.quantity.process != measure.process || d.quantity.scalar != measure.scalar) continue;
        if (!std::isfinite(d.difference)) continue;
        std::optional<double> x;
        if (axis.at_offered_load) {
            // The difference is drawn at the G of its own point, not at that of the baseline
            // point.
            const auto g = load.find(d.point_id);
            if (g != load.end() && g->second->n > 0) x = g->second->mean;
        } else {
            x = number(d.values.at(axis.sweep_key));
        }
        if (!x || !std::isfinite(*x)) continue;
        // Updated only after the checks above, so a row that is not drawn has no say in the
        // caption. One unpaired row among those drawn is enough to change the wording.
        all_paired = all_paired && d.paired;
        // Uses the same mask as make_figure, so a combination of keys has the same label in both
        // figures.
        const std::string label = series_label(summary, shown, d.values);
        auto [it, fresh] = series_index.try_emplace(label, figure.series.size());
        if (fresh) figure.series.push_back({label, {}});
        figure.series[it->second].points.push_back(
            {*x, d.difference, d.half_width, d.n, study::value_text(d.values.at(axis.sweep_key))});
    }
    for (auto& series : figure.series)
        std::stable_sort(series.points.begin(), series.points.end(),
                         [](const PlotPoint& a, const PlotPoint& b) { return a.x < b.x; });
    figure.caption = fmt::format(
        "Each point: its mean minus the mean at the point with {} and the other keys the same; {}",
        baseline_words,
        all_paired ? "error bars paired over the replications that share a seed (n: the pairs)."
                   : "error bars paired over the replications that share a seed where at least two do, "
                     "else Welch's interval of the two means.");
    // zero_line here is the constant that describes the curve, so the caption names the dash
    // pattern given there; the figure's member of that name is only the flag.
    figure.caption += fmt::format(" The {} line: {}.", zero_line.dash_words, zero_line.words);
    return figure;
}

}  // namespace cpchsim::report
