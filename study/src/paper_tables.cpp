/*
 * Prepares study results for a paper: column names in plain characters, comparison results
 * regrouped into one row per point, and LaTeX tables of measures and of differences to a baseline.
 * Both table functions fill a LatexTable in the same way, first the key columns, then the numeric
 * ones, then the rows in the same column order, and latex_text() prints it. Text from the study is
 * escaped while the table is filled, because latex_text() inserts headers, cells and caption
 * unchanged.
 */
#include <cpchsim/study/paper_tables.hpp>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include <cpchsim/study/study.hpp>

namespace cpchsim::study {

// Works character by character in one pass, so the braces it inserts are not escaped again: `a_b%`
// becomes `a\_b\%`.
std::string latex_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\textbackslash{}"; break;
        case '&':
        case '%':
        case '$':
        case '#':
        case '_':
        case '{':
        case '}':
            out += '\\';
            out += c;
            break;
        case '~': out += "\\textasciitilde{}"; break;
        case '^': out += "\\textasciicircum{}"; break;
        // Control characters, line breaks included, become spaces. Without the cast, the bytes of
        // a UTF-8 letter could be negative and would be turned into spaces as well.
        default: out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
    }
    return out;
}

// A run of other characters becomes one underscore, and none at the start or end: `tcp.rate [ms]`
// gives `tcp_rate_ms`. A result that is empty or begins with a digit gets a leading underscore, so
// `2x` gives `_2x`.
std::string plain_column_name(std::string_view name) {
    std::string out;
    bool gap = false;
    for (const char c : name) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!kept) {
            gap = true;
            continue;
        }
        if (gap && !out.empty() && out.back() != '_') out += '_';
        gap = false;
        out += c;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
    return out;
}

// The result is parallel to `names` and free of duplicates: `a.b`, `a b` and `a_b_2` give `a_b`,
// `a_b_2` and `a_b_2_2`. Suffixed names are entered in `used` too, which is what keeps the third
// one apart.
std::vector<std::string> plain_column_names(const std::vector<std::string>& names) {
    std::vector<std::string> plain;
    std::set<std::string> used;
    for (const auto& name : names) {
        const std::string base = plain_column_name(name);
        std::string chosen = base;
        for (int k = 2; used.count(chosen) != 0; ++k) chosen = fmt::format("{}_{}", base, k);
        used.insert(chosen);
        plain.push_back(std::move(chosen));
    }
    return plain;
}

// Six significant digits hide the rounding error of the product: 0.57 * 100 is slightly below 57
// and still prints as 57.
std::string percent_text(double confidence) { return fmt::format("{:.6g}", confidence * 100.0); }

// Starts a new row when the point id changes, so the differences of one point must be adjacent, as
// compare() stores them. The cells point into `comparison.rows`: the comparison must outlive the
// rows and stay unchanged.
std::vector<ComparisonRow> comparison_rows(const Comparison& comparison,
                                           const std::vector<Quantity>& quantities) {
    std::vector<ComparisonRow> rows;
    for (const auto& d : comparison.rows) {
        if (rows.empty() || rows.back().point_id != d.point_id)
            rows.push_back({d.point_id, d.values, d.n, d.paired ? "paired" : "welch",
                            std::vector<const Difference*>(quantities.size(), nullptr)});
        auto& row = rows.back();
        for (std::size_t q = 0; q < quantities.size(); ++q)
            if (quantities[q] == d.quantity) row.cells[q] = &d;
        // The row shows a single n, the smallest among its quantities.
        row.n = std::min(row.n, d.n);
        if (row.method != (d.paired ? "paired" : "welch")) row.method = "mixed";
    }
    return rows;
}

namespace {

// A key's column: its header, and whether its cells are the bare value (a
// label "NAME = {}", the default of an attribute) or the label's words.
struct KeyColumn {
    std::string header;
    bool bare_value = false;
};

// A label `Rate = {}` gives the header `Rate` and cells with the value alone. Without a label the
// key itself is the header. With other labels the header is the key after its first dot, `a.b.c`
// giving `b.c`, and the cells hold the label's words.
KeyColumn key_column(const std::string& key, const std::string& label) {
    constexpr std::string_view bare = " = {}";
    if (label.empty()) return {key, true};
    if (label.size() > bare.size() && label.ends_with(bare) && label.find('|') == std::string::npos)
        return {label.substr(0, label.size() - bare.size()), true};
    const auto dot = key.find('.');
    return {dot == std::string::npos ? key : key.substr(dot + 1), false};
}

std::string quantity_words(const Quantity& quantity) {
    return quantity.process == derived_process ? quantity.scalar : quantity.process + "." + quantity.scalar;
}

// mean \pm half-width in math, rounded as the table form rounds; "--" for
// no value.
std::string interval_cell(double mean, double half_width) {
    // A missing half-width, or one of zero, leaves the mean alone in the cell.
    if (!std::isfinite(mean)) return "--";
    const auto text = rounded(mean, half_width);
    if (!std::isfinite(half_width) || half_width <= 0.0) return fmt::format("${}$", text.mean);
    return fmt::format("${} \\pm {}$", text.mean, text.half_width);
}

// `header` must have at least `text_columns` entries, since latex_text() subtracts the two as
// unsigned numbers.
struct LatexTable {
    std::vector<std::string> header;  // escaped
    std::size_t text_columns = 0;     // left-aligned, the rest right-aligned
    std::vector<std::vector<std::string>> rows;
    std::string caption;  // LaTeX
};

std::string latex_text(const LatexTable& table) {
    // Two text columns out of four give the column specification `llrr`.
    std::string spec(table.text_columns, 'l');
    spec += std::string(table.header.size() - table.text_columns, 'r');
    std::string out = "\\begin{table}\n\\centering\n";
    out += fmt::format("\\caption{{{}}}\n", table.caption);
    // Doubled braces are fmt's way of writing a literal brace. The rules \toprule, \midrule and
    // \bottomrule come from the LaTeX package booktabs, which the paper has to load.
    out += fmt::format("\\begin{{tabular}}{{{}}}\n\\toprule\n", spec);
    const auto line = [](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? " & " : "") + cells[i];
        return text + " \\\\\n";
    };
    out += line(table.header) + "\\midrule\n";
    for (const auto& row : table.rows) out += line(row);
    out += "\\bottomrule\n\\end{tabular}\n\\end{table}\n";
    return out;
}

// The study column (several stores) and the keys' columns of a table.
void add_key_headers(LatexTable& table, const std::vector<std::string>& keys,
                     const std::vector<std::string>& labels, const std::string& study) {
    if (!study.empty()) table.header.push_back("study");
    for (std::size_t k = 0; k < keys.size(); ++k)
        table.header.push_back(latex_escaped(key_column(keys[k], k < labels.size() ? labels[k] : "").header));
    // Counts the columns present so far as text, so numeric headers must be added after this call.
    table.text_columns = table.header.size();
}

// Has to produce the same columns as add_key_headers(): the study cell only when `study` is not
// empty, then the keys in order.
std::vector<std::string> key_cells(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& labels,
                                   const std::vector<ParameterValue>& values, const std::string& study) {
    std::vector<std::string> cells;
    if (!study.empty()) cells.push_back(latex_escaped(study));
    for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) {
        const std::string label = k < labels.size() ? labels[k] : "";
        cells.push_back(latex_escaped(key_column(keys[k], label).bare_value
                                          ? value_text(values[k])
                                          : label_text(label, keys[k], values[k])));
    }
    return cells;
}

}  // namespace

std::string measures_latex(const PointTable& table, const std::vector<std::string>& labels, double confidence,
                           const std::string& study) {
    LatexTable latex;
    add_key_headers(latex, table.keys, labels, study);
    latex.header.push_back("$n$");
    for (const auto& q : table.quantities) latex.header.push_back(latex_escaped(quantity_words(q)));
    for (const auto& r : table.rows) {
        auto cells = key_cells(table.keys, labels, r.values, study);
        cells.push_back(std::to_string(r.n));
        for (const auto& cell : r.cells) cells.push_back(interval_cell(cell.mean, cell.half_width));
        latex.rows.push_back(std::move(cells));
    }
    latex.caption = fmt::format(
        "Mean $\\pm$ half-width of the {}\\,\\% Student $t$ confidence interval at each point, over its "
        "$n$ replications.",
        percent_text(confidence));
    return latex_text(latex);
}

std::string comparison_latex(const Comparison& comparison, const std::vector<std::string>& keys,
                             const std::vector<std::string>& labels, const std::vector<Quantity>& quantities,
                             const PointLoads& loads, double confidence, const std::string& study) {
    LatexTable latex;
    add_key_headers(latex, keys, labels, study);
    latex.header.push_back("$n$");
    if (!loads.empty()) latex.header.push_back("$G$");
    for (const auto& q : quantities) latex.header.push_back("$\\Delta$ " + latex_escaped(quantity_words(q)));
    bool welch = false;
    for (const auto& row : comparison_rows(comparison, quantities)) {
        auto cells = key_cells(keys, labels, row.values, study);
        cells.push_back(std::to_string(row.n));
        if (!loads.empty()) {
            // The $G$ column exists for the whole table as soon as any load is given; a point
            // without one shows "--" to keep the columns aligned.
            const auto found = loads.find(row.point_id);
            cells.push_back(
                found == loads.end() ? "--" : interval_cell(found->second.mean, found->second.half_width));
        }
        for (const auto* d : row.cells) {
            cells.push_back(d ? interval_cell(d->difference, d->half_width) : "--");
            // One unpaired difference in any cell is enough to add the remark on Welch's interval
            // to the caption.
            welch = welch || (d && !d->paired);
        }
        latex.rows.push_back(std::move(cells));
    }
    const std::size_t key = comparison.key;
    const KeyColumn column = key_column(keys[key], key < labels.size() ? labels[key] : "");
    // labels[key] is reached only when the column is not a bare value. key_column() reports an
    // empty or absent label as bare, so the index exists there.
    const std::string baseline =
        column.bare_value ? latex_escaped(fmt::format("{} = {}", column.header, comparison.baseline))
                          : latex_escaped(label_text(labels[key], keys[key], comparison.baseline_value));
    latex.caption = fmt::format(
        "Difference $\\Delta$ of each point's mean to the mean at {}, the other keys the same: mean $\\pm$ "
        "half-width of the {}\\,\\% Student $t$ confidence interval over the $n$ pairs of replications "
        "sharing a seed{}.",
        baseline, percent_text(confidence),
        welch ? " (Welch's interval of the two means where fewer than two replications share a seed)" : "");
    return latex_text(latex);
}

}  // namespace cpchsim::study
