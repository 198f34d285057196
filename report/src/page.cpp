/*
 * Builds the HTML report on a stored study as one string, with an inline style sheet and no state
 * kept between calls. page_html is the entry: it writes the head, then appends one finished
 * fragment per section in the order of the page. The fragment builders read the same ReportInput,
 * and only the figures need the FigureFiles and PageContext too. Names, values and messages travel
 * as plain text and are escaped where they enter the markup, so a builder has to know whether a
 * helper hands it plain text or HTML. Pictures, data files and CSV files are not embedded; the
 * page links to them by file name.
 */
#include <cpchsim/report/page.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <cpchsim/run_output/result_writers.hpp>

namespace cpchsim::report {

using study::ParameterValue;

namespace {

// Text should pass through here once on its way into markup: a second pass would escape the
// ampersands of the first, and the reader would see the entities themselves.
std::string esc(const std::string& text) { return html_escape(text); }
std::string num(double value) { return run_output::format_number(value); }

// The g format keeps six significant digits and drops trailing zeros, which also hides the binary
// noise of the multiplication: 0.95 gives "95 %", 0.999 gives "99.9 %".
std::string percent(double fraction) { return fmt::format("{:g} %", fraction * 100.0); }

// Pairs values with summary.keys by position, as in "a = 1, b = 20"; a value beyond the last key
// is named "?". The result is plain text, which callers escape as a whole, and it is empty when
// there are no values.
std::string values_text(const study::Summary& summary, const std::vector<ParameterValue>& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} = {}", k < summary.keys.size() ? summary.keys[k] : "?",
                            study::value_text(values[k]));
    }
    return text;
}

// Each varied key's values, in the order of the points.
std::vector<std::vector<std::string>> key_values(const ReportInput& input) {
    // One list per key, in the order of summary.keys, so callers can use the same index for both.
    std::vector<std::vector<std::string>> values(input.summary.keys.size());
    for (const auto& point : input.points)
        for (std::size_t k = 0; k < point.values.size() && k < values.size(); ++k) {
            const std::string text = study::value_text(point.values[k]);
            // The linear search keeps the order of first appearance, which a sorted set would
            // lose. Texts are compared, so values that print alike count as one. The points (1,
            // 5), (1, 6), (2, 5), (2, 6) give the lists 1, 2 and 5, 6.
            if (std::find(values[k].begin(), values[k].end(), text) == values[k].end())
                values[k].push_back(text);
        }
    return values;
}

// Works on plain text and on markup alike, since it escapes nothing. The separator depends on the
// text so far being non-empty, not on the index, so empty items at the front add no separator.
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

// The varied keys and their values: a key of the grid or a computed key on
// a row of its own, the keys varied together (a zip, a list, a sample) on
// one row with their values as tuples, as the points have them.
std::string key_rows(const ReportInput& input) {
    const auto& keys = input.summary.keys;
    const auto values = key_values(input);
    // Marks the keys that a tuple row has covered, so that the second loop gives a row only to the
    // rest.
    std::vector<bool> shown(keys.size(), false);
    std::string html;
    // Returns keys.size() for a key that the summary does not have; callers test for that before
    // they use the index.
    const auto index_of = [&](const std::string& key) {
        return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    };
    for (const auto& part : study::design_parts(input.study.scenario_text)) {
        // Grid keys, computed keys and parts with a single key have no tuples to show, so they are
        // left to the second loop.
        if (part.kind == "grid" || part.kind == "computed" || part.keys.size() < 2) continue;
        std::vector<std::size_t> members;
        for (const auto& key : part.keys)
            if (index_of(key) < keys.size()) members.push_back(index_of(key));
        // A part with a key unknown to the summary gets no tuple row, since its tuples would be
        // incomplete. Its keys stay unmarked, and those the summary does know get rows of their
        // own below.
        if (members.size() != part.keys.size()) continue;
        std::vector<std::string> tuples;
        for (const auto& point : input.points) {
            std::vector<std::string> items;
            for (const auto k : members)
                items.push_back(k < point.values.size() ? study::value_text(point.values[k]) : "?");
            const std::string tuple = fmt::format("({})", joined(items, ", "));
            // The other parts of the design repeat each tuple, so only its first appearance is
            // kept. A zip of (1, 10) and (2, 20) crossed with a grid of three values makes six
            // points but lists two tuples.
            if (std::find(tuples.begin(), tuples.end(), tuple) == tuples.end()) tuples.push_back(tuple);
        }
        std::vector<std::string> names;
        for (const auto k : members) {
            names.push_back("<code>" + esc(keys[k]) + "</code>");
            shown[k] = true;
        }
        // The names already carry code tags and were escaped one by one, so they go in as they
        // are; the kind and the tuples are still plain text.
        html += fmt::format("<tr><td>({}), {}</td><td>{}</td></tr>\n", joined(names, ", "), esc(part.kind),
                            esc(joined(tuples, ", ")));
    }
    const auto computed = study::computed_key_names(input.study.scenario_text);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (shown[k]) continue;
        const bool is_computed = std::find(computed.begin(), computed.end(), keys[k]) != computed.end();
        html += fmt::format("<tr><td><code>{}</code>{}</td><td>{}</td></tr>\n", esc(keys[k]),
                            is_computed ? ", computed" : "", esc(joined(values[k], ", ")));
    }
    return html;
}

// Escapes the term but inserts the second argument as it is, because many callers pass markup in
// it. Any plain text in that argument must be escaped by the caller.
std::string definition(const std::string& term, const std::string& html) {
    return fmt::format("<dt>{}</dt><dd>{}</dd>\n", esc(term), html);
}

// Returns markup, for both the run section and the precision section. Without a precision target
// the count is fixed; with one, a confidence of 0.95 and a relative half-width of 0.05 read "until
// the 95 % interval of ... is within 5 % of the mean", followed by the limits on the number of
// runs.
std::string replications_html(const study::StoredStudy& study) {
    if (!study.precision) return fmt::format("{} per point, fixed", study.replications);
    const auto& p = *study.precision;
    std::vector<std::string> scalars;
    for (const auto& s : p.scalars) scalars.push_back("<code>" + esc(s) + "</code>");
    return fmt::format(
        "until the {} interval of {} is within {} of the mean, at least {} and at most {} per point",
        esc(percent(p.confidence)), joined(scalars, ", "), esc(percent(p.relative_half_width)), p.min, p.max);
}

// The design's parts in words, in the order of the product.
std::string design_html(const std::vector<study::DesignPart>& parts) {
    std::vector<std::string> words;
    // Escapes each key before joining, not the joined text, because the separator may itself be an
    // entity such as the times sign and has to reach the browser intact.
    const auto codes = [](const std::vector<std::string>& keys, const char* separator) {
        std::vector<std::string> coded;
        for (const auto& key : keys) coded.push_back("<code>" + esc(key) + "</code>");
        return joined(coded, separator);
    };
    // A part of a kind not named here adds no words. A computed part adds one entry per key, with
    // the expression at the same index, or an empty one when there are fewer expressions than
    // keys.
    for (const auto& part : parts) {
        if (part.kind == "grid")
            words.push_back("grid: every combination of " + codes(part.keys, " &times; "));
        else if (part.kind == "zip")
            words.push_back("zip: " + codes(part.keys, ", ") + " element by element");
        else if (part.kind == "list")
            words.push_back("list: the points of " + codes(part.keys, ", ") + " as given");
        else if (part.kind == "sample")
            words.push_back("sample: a Latin hypercube over " + codes(part.keys, ", "));
        else if (part.kind == "computed")
            for (std::size_t i = 0; i < part.keys.size(); ++i)
                words.push_back(fmt::format("computed: <code>{}</code> = <code>{}</code>", esc(part.keys[i]),
                                            i < part.expressions.size() ? esc(part.expressions[i]) : ""));
    }
    if (words.empty()) return "one point (the study varies no key)";
    return joined(words, "; ");
}

// How many points, and which (--where) when the report shows a part of
// the store.
std::string points_html(const ReportInput& input) {
    // With a single part there is nothing to multiply, so the note about the product appears from
    // two parts on.
    const bool product = study::design_parts(input.study.scenario_text).size() > 1;
    std::string html = fmt::format("{}{}", input.points.size(),
                                   product ? " (the product of the design's parts, in the order above)" : "");
    // With a filter the count is that of a selection and not of the full product, so the text
    // below starts afresh and leaves the product note out.
    if (input.where.empty()) return html;
    std::vector<std::string> filters;
    for (const auto& where : input.where) filters.push_back("<code>" + esc(where) + "</code>");
    return fmt::format("{}, those where {} (<code>--where</code>)", input.points.size(),
                       joined(filters, " and "));
}

std::string what_was_run(const ReportInput& input) {
    const auto& study = input.study;
    // These totals run over input.points, so under a filter they cover the points shown and not
    // the whole store.
    std::int64_t done = 0, flagged = 0, failed = 0, missing = 0;
    std::int64_t most_replications = 0;
    for (const auto& point : input.points) {
        done += point.done;
        flagged += point.flagged;
        failed += point.failed;
        missing += point.missing;
        most_replications = std::max(most_replications, point.done + point.flagged + point.failed);
    }
    std::string html = "<section id=\"run\">\n<h2>What was run</h2>\n<div class=\"columns\">\n<div>\n<dl>\n";
    html += definition("Study file", "<code>" + esc(study.study_file) + "</code>");
    html += definition("Store", "<code>" + esc(input.store_path) + "</code>, created " + esc(study.created));
    // design_html, points_html and replications_html return finished markup, so their results are
    // not escaped again here.
    html += definition("Design", design_html(study::design_parts(study.scenario_text)));
    html += definition("Points", points_html(input));
    html += definition("Replications", replications_html(study));
    html += definition("Runs stored", fmt::format("{} succeeded, {} flagged, {} failed, {} missing", done,
                                                  flagged, failed, missing));
    html += definition(
        "Seeds", fmt::format("study seed {}; replication r has the same seed at every point", study.seed));
    html += definition(
        "Intervals",
        fmt::format("{} Student t, over the {} runs of a point", esc(percent(input.summary.confidence)),
                    input.summary.include_flagged ? "succeeded and flagged (--include-flagged)" : "sound"));
    html +=
        "</dl>\n<table class=\"keys\">\n<thead><tr><th>Varied "
        "key</th><th>Values</th></tr></thead>\n<tbody>\n";
    html += key_rows(input);
    // Ends the left column and opens the right one, both inside the columns div that began with
    // the section. The closing tags after the provenance list must match these, or the details
    // block would land inside a column.
    html += "</tbody>\n</table>\n</div>\n<div>\n";

    const auto& p = input.provenance;
    html += "<h3>Provenance</h3>\n<dl>\n";
    html += definition("cpchsim", p.versions.empty() ? "none recorded" : esc(joined(p.versions, "; ")));
    html += definition("Model modules", p.modules.empty() ? "none recorded" : esc(joined(p.modules, "; ")));
    html += definition("Hosts", p.hosts.empty() ? "none recorded" : esc(joined(p.hosts, ", ")));
    html += definition("Runs from", esc(p.first_started) + " to " + esc(p.last_finished));
    html += definition("Work", fmt::format("{} events in {:.1f} s of run time", p.events, p.wall_seconds));
    html += definition("Scenario hash", "<code>" + esc(study.scenario_hash) + "</code>");
    // The study file is shown in a collapsed block. It is escaped because it is free text that may
    // hold angle brackets, and pre keeps its line breaks and indentation.
    html += "</dl>\n</div>\n</div>\n<details>\n<summary>The study file as first run</summary>\n<pre>" +
            esc(study.scenario_text) + "</pre>\n</details>\n</section>\n";
    return html;
}

// "Dashed: S = G (...). Dotted: slotted ALOHA, ..." with each curve's own
// dash pattern.
std::string reference_words() {
    std::string text;
    for (const auto& curve : throughput_references) {
        std::string dash = curve.dash_words;
        // Capitalises by ASCII offset, so dash_words must start with a lower-case ASCII letter:
        // for "dashed", 'd' - 'a' is 3 and 'A' + 3 is 'D'.
        dash[0] = static_cast<char>(dash[0] - 'a' + 'A');
        // Each sentence starts with a space, so that the result can follow the full stop of the
        // caption text directly.
        text += fmt::format(" {}: {}.", dash, esc(curve.words));
    }
    return text;
}

// The file name serves as both target and text, so the link resolves relative to the folder of the
// page.
std::string link(const std::string& file) {
    return fmt::format("<a href=\"{}\">{}</a>", esc(file), esc(file));
}

std::string figure_html(const FigureFiles& files, const PageContext& context, double confidence) {
    const auto& figure = files.figure;
    std::size_t points = 0;
    // Counts the points of all series together: two series of five points each are reported as 10
    // points.
    for (const auto& s : figure.series) points += s.points.size();
    std::string html = fmt::format("<figure id=\"{}\">\n", esc(figure.name));
    // An empty svg name means that there is no picture to show; the note from the context then
    // takes its place, and the caption still follows with its links.
    if (!files.svg.empty())
        html +=
            fmt::format("<a href=\"{0}\"><img src=\"{0}\" alt=\"{1}\" width=\"{2}\" height=\"{3}\" /></a>\n",
                        esc(files.svg), esc(figure.title), context.image_width, context.image_height);
    else
        html += fmt::format("<p class=\"missing\">Not drawn: {}</p>\n", esc(context.figures_note));
    std::vector<std::string> links;
    // Files with an empty name are skipped, so a figure that was not drawn can still offer its
    // data and script. The order here is the order of the links in the caption.
    for (const auto* file : {&files.svg, &files.png, &files.pdf, &files.data, &files.script})
        if (!file->empty()) links.push_back(link(*file));
    html += fmt::format(
        "<figcaption><strong>{}</strong>. {}{} series, {} points; error bars: {} confidence intervals "
        "of the mean.{} Files: {}.</figcaption>\n</figure>\n",
        esc(figure.title), figure.caption.empty() ? "" : esc(figure.caption) + " ", figure.series.size(),
        points, esc(percent(confidence)), figure.throughput_references ? reference_words() : "",
        joined(links, ", "));
    return html;
}

// One row per point: the derived measures, each its mean and half-width
// rounded to what the interval supports; every scalar is in the CSV files.
std::string summary_table(const study::Summary& summary) {
    // The table fixes the columns: the header below is written from its quantities and the body
    // from the cells of its rows, so both must keep the same order.
    const auto table = study::point_table(summary, study::derived_quantities(summary));
    std::string html = fmt::format(
        "<section id=\"summary\">\n<h2>Summary</h2>\n<p>One row per point: each derived measure's mean "
        "&plusmn; half-width ({} Student t) over the {} runs (<code>cpchsim results --measures</code>). "
        "Every "
        "scalar of every process: {} (<code>cpchsim results --format csv</code>); this table: {}.</p>\n"
        "<table class=\"numbers\">\n<thead><tr>",
        esc(percent(summary.confidence)),
        summary.include_flagged ? "sound and flagged (--include-flagged)" : "sound", link(summary_csv_file),
        link(measures_csv_file));
    // Header cells come as the varied keys, then n, then the quantities; the row loop must write
    // its cells in this same sequence or values end up under the wrong heading.
    for (const auto& key : summary.keys) html += "<th>" + esc(key) + "</th>";
    html += "<th>n</th>";
    for (const auto& q : table.quantities) html += "<th>" + esc(q.scalar) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (const auto& row : table.rows) {
        html += "<tr>";
        for (const auto& value : row.values) html += "<td>" + esc(study::value_text(value)) + "</td>";
        html += fmt::format("<td>{}</td>", row.n);
        for (const auto& cell : row.cells) {
            // The mean and half-width are rounded together, because the half-width decides how
            // many digits of the mean mean anything.
            const auto text = study::rounded(cell.mean, cell.half_width);
            html += fmt::format("<td>{} &plusmn; {}</td>", esc(text.mean), esc(text.half_width));
        }
        html += "</tr>\n";
    }
    return html + "</tbody>\n</table>\n</section>\n";
}

// The answer of each group's search, and the runs it rests on; the figures
// above draw the values it took.
std::string search_section(const ReportInput& input) {
    // Dereferences the optional search without a test, so call this only when input.search is set,
    // as page_html does.
    const study::Search& search = *input.search;
    std::string html = "<section id=\"search\">\n<h2>Search</h2>\n";
    html += fmt::format(
        "<p>The {} of {} over {}, at {} % confidence: the figures draw only the values the search "
        "took.</p>\n",
        search.kind == study::Search::Kind::Peak ? "peak" : "boundary", esc(search.measure), esc(search.key),
        esc(fmt::format("{:g}", 100.0 * search.confidence)));
    html +=
        "<table>\n<thead><tr><th>Group</th><th>Answer</th><th>Runs</th><th>Values "
        "taken</th></tr></thead>\n<tbody>\n";
    for (const auto& answer : input.search_answers) {
        std::string group;
        // The other keys' values are paired with study.keys by position, and the loop stops at the
        // shorter of the two. With no other keys the text stays empty and the row is labelled
        // "all".
        for (std::size_t i = 0; i < answer.others.size() && i < input.study.keys.size(); ++i)
            group += fmt::format("{}{} = {}", i == 0 ? "" : ", ", input.study.keys[i],
                                 study::value_text(answer.others[i]));
        html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                            esc(group.empty() ? "all" : group), esc(answer.words), answer.state.runs,
                            answer.values_taken);
    }
    return html + "</tbody>\n</table>\n</section>\n";
}

// Three exclusive cases, tested in this order: a search, which set the replications itself; a
// fixed number of replications; and a precision target, with a table of the points that missed it.
std::string precision_section(const ReportInput& input) {
    std::string html = "<section id=\"precision\">\n<h2>Precision</h2>\n";
    if (input.search)
        return html +
               fmt::format("<p>The search chose each value's replications: {} at a time, at most {}.</p>\n",
                           input.search->step, input.search->max) +
               "</section>\n";
    if (!input.study.precision) {
        html += fmt::format("<p>No precision target: the study runs {} replications at every point.</p>\n",
                            input.study.replications);
        std::int64_t single = 0;
        // A Student t interval needs a variance, and so at least two runs; rows with none or one
        // are counted for the warning.
        for (const auto& row : input.summary.rows)
            if (row.n < 2) ++single;
        if (single > 0)
            html += fmt::format(
                "<p class=\"warning\">{} rows of the summary have fewer than 2 runs and no "
                "interval.</p>\n",
                single);
        return html + "</section>\n";
    }
    // Points into input.summary.precision instead of copying; this holds because the vector is not
    // changed while the section is built.
    std::vector<const study::PrecisionStatus*> unmet;
    for (const auto& status : input.summary.precision)
        if (!status.reached) unmet.push_back(&status);
    // The points that reached the target are the total less the unmet ones: 12 points with 3 unmet
    // read "9 of 12". replications_html already returns markup and is not escaped.
    html += fmt::format("<p>Target: {}. {} of {} points reached it.</p>\n", replications_html(input.study),
                        input.summary.precision.size() - unmet.size(), input.summary.precision.size());
    if (unmet.empty()) return html + "</section>\n";
    html +=
        "<table class=\"warning\">\n<thead><tr><th>Point</th><th>Succeeded "
        "runs</th><th>State</th></tr></thead>\n"
        "<tbody>\n";
    // A point short of its target either used up its maximum of replications or can still gain
    // some from another run of the study; stopped_at_max tells the reader which.
    for (const auto* status : unmet)
        html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                            esc(values_text(input.summary, status->values)), status->replications,
                            status->stopped_at_max
                                ? "not reached: stopped at the maximum of replications"
                                : "not reached yet: running the study again adds replications");
    return html + "</tbody>\n</table>\n</section>\n";
}

std::string failed_section(const ReportInput& input) {
    std::string html = "<section id=\"failed\">\n<h2>Failed and flagged runs</h2>\n";
    // An empty list ends the section here, so the code below can count on at least one run to
    // report.
    if (input.flagged.empty())
        return html +
               "<p>None: every stored run succeeded and passed the audit (packets generated = success + "
               "lost + queued).</p>\n</section>\n";
    html += fmt::format(
        "<p class=\"warning\">{} runs failed, had model errors or broke the audit. {} Failed runs have no "
        "results; <code>cpchsim study --retry-failed</code> runs them again.</p>\n",
        input.flagged.size(),
        input.summary.include_flagged
            ? "Flagged runs are counted in the figures and the summary (--include-flagged)."
            : "Flagged runs are left out of the figures and the summary (--include-flagged puts them "
              "back).");
    // The counts per point come from the summary, while the blocks further down come from
    // input.flagged, one for each run.
    if (!input.summary.flagged_per_point.empty()) {
        html += fmt::format("<p>Flagged runs per point ({}):</p>\n<ul class=\"flagged-points\">\n",
                            input.summary.include_flagged ? "counted in" : "left out");
        for (const auto& point : input.summary.flagged_per_point)
            html += fmt::format("<li>{}: {}</li>\n", esc(values_text(input.summary, point.values)),
                                point.flagged);
        html += "</ul>\n";
    }
    for (const auto& detail : input.flagged) {
        const auto& run = detail.flagged.run;
        html += fmt::format(
            "<div class=\"run\">\n<h3>Run {}: {}, replication {}, seed {}</h3>\n<p><strong>{}"
            "</strong>: {}</p>\n",
            run.run_id, esc(values_text(input.summary, run.values)), run.replication, run.seed,
            esc(std::string(study::to_string(run.status))), esc(detail.flagged.why));
        // The end reason goes into pre so that its line breaks survive; an empty one leaves no
        // empty box.
        if (!run.end_reason.empty()) html += "<pre>" + esc(run.end_reason) + "</pre>\n";
        if (!detail.messages.empty()) {
            html += "<ul class=\"messages\">\n";
            for (const auto& m : detail.messages) {
                // This text is escaped as it is built and goes into the list item as it is. The
                // time is added only when it is above zero, so a message at time 0 shows none.
                std::string where = m.process.empty() ? std::string() : fmt::format(" {}", esc(m.process));
                if (m.time > 0.0) where += fmt::format(" at t = {} s", num(m.time));
                html += fmt::format("<li><code>{}</code>{}: <pre>{}</pre></li>\n", esc(m.kind), where,
                                    esc(m.text));
            }
            html += "</ul>\n";
            // The messages listed may be only some of those stored; this line gives the number of
            // the rest.
            if (detail.more_messages > 0)
                html += fmt::format("<p>and {} more messages in the store.</p>\n", detail.more_messages);
        }
        if (!run.command_line.empty())
            html += "<p>Reproduce with: <code>" + esc(run.command_line) + "</code></p>\n";
        html += "</div>\n";
    }
    return html + "</section>\n";
}

// Passed to fmt::format as an argument and not as part of the format string, so the braces of the
// CSS need no doubling. The class names must match those in the markup above, such as columns,
// keys, numbers, warning and missing.
constexpr const char* style =
    R"(body{font-family:sans-serif;margin:1.5em auto;max-width:96em;padding:0 1em;color:#222;line-height:1.4}
.columns{display:flex;flex-wrap:wrap;gap:0 3em}.columns>div{flex:1 1 32em}.columns h3{margin-top:0}
.figures{display:grid;grid-template-columns:repeat(auto-fill,minmax(36em,1fr));gap:1em 2em}
h1{font-size:1.6em}h2{border-bottom:1px solid #ccc;padding-bottom:.2em;margin-top:2em}
dl{display:grid;grid-template-columns:max-content auto;gap:.2em 1.2em}dt{font-weight:bold}dd{margin:0}
table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left}
table.numbers td{font-variant-numeric:tabular-nums;white-space:nowrap}thead th{background:#f2f2f2}

figure{margin:0}figure img{width:100%;height:auto;border:1px solid #ddd}
figcaption{margin-top:.4em;font-size:.95em}.warning,.missing{color:#a00}tr.flagged td{background:#fee}
pre{background:#f6f6f6;padding:.5em;overflow-x:auto;white-space:pre-wrap}nav a{margin-right:1em})";

}  // namespace

// Escapes both kinds of quote, so the result fits in text and in quoted attributes alike. One pass
// over the input means that the ampersands it adds are not escaped again. Bytes of multi-byte
// UTF-8 characters match no case and are copied unchanged.
std::string html_escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string page_html(const ReportInput& input, const std::vector<FigureFiles>& figures,
                      const PageContext& context) {
    // The title stays plain text here because it is used twice below, in the head and in the
    // heading, and is escaped at each place.
    const std::string title =
        context.title.empty() ? "Study report: " + input.study.study_file : context.title;
    std::string html = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
        "<meta name=\"generator\" content=\"cpchsim report\" />\n<title>{}</title>\n"
        "<style>\n{}\n</style>\n</head>\n<body>\n<h1>{}</h1>\n"
        "<p>Written {} from <code>{}</code>.</p>\n",
        esc(title), style, esc(title), esc(context.written), esc(input.store_path));
    // The targets are the id attributes of the sections, so renaming one means changing both. The
    // search link depends on the same condition as its section, which keeps it from leading
    // nowhere.
    html +=
        "<nav><a href=\"#run\">What was run</a><a href=\"#figures\">Figures</a><a "
        "href=\"#summary\">Summary</a>" +
        std::string(input.search ? "<a href=\"#search\">Search</a>" : "") +
        "<a href=\"#precision\">Precision</a><a href=\"#failed\">Failed runs</a></nav>\n";
    html += what_was_run(input);
    html += "<section id=\"figures\">\n<h2>Figures</h2>\n";
    // The note stands once above the figures, and is repeated in place of each picture that is
    // absent.
    if (!context.figures_note.empty()) html += "<p class=\"warning\">" + esc(context.figures_note) + "</p>\n";
    // Two reasons for having no figures are told apart: a study without varied keys has no x axis
    // to offer, while otherwise the store lacks the measures.
    if (figures.empty())
        html += input.summary.keys.empty()
                    ? "<p>The study varies no key, so there is nothing to draw against.</p>\n"
                    : "<p>The store has none of the measures to draw.</p>\n";
    // The grid div is written even when there are no figures, so that the closing tags after the
    // loop match in both cases.
    html += "<div class=\"figures\">\n";
    for (const auto& figure : figures) html += figure_html(figure, context, input.summary.confidence);
    html += "</div>\n</section>\n";
    html += summary_table(input.summary);
    // This test guards the dereference in search_section. The sections follow the order of the
    // links in the navigation.
    if (input.search) html += search_section(input);
    html += precision_section(input);
    html += failed_section(input);
    return html + "</body>\n</html>\n";
}

}  // namespace cpchsim::report
