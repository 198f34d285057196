// The options of `cpchsim report` and `cpchsim plot`.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cpchsim/report/gnuplot.hpp>
#include <cpchsim/report/study_report.hpp>
#include "command_line.hpp"
#include "subcommand.hpp"

namespace cpchsim::cli {

namespace {

// Both commands choose their x axis by the same rule (report::choose_axis).
constexpr std::string_view x_axis_help =
    "the x axis: a varied key as written in the study file, or G for the offered load (default: lines "
    "along the key of numbers with the most values, at G when that key sets the load)";

// --size and --no-title, the same for the report's figures and a plot; the
// presets and their words come from the report's table of sizes.
void add_figure_style(CLI::App& command, std::string& size, bool& no_title) {
    // One pass over the presets fills both lists: names serves the metavar and the check, words
    // the help text. A preset added to the table thus becomes accepted and documented together.
    // The separator is left out while words is still empty, that is, before the first preset.
    std::vector<std::string> names;
    std::string words;
    for (const auto& preset : report::figure_sizes) {
        names.emplace_back(preset.name);
        words += fmt::format("{}{} ({} x {} in, {} pt)", words.empty() ? "" : ", ", preset.name,
                             preset.width_inches, preset.height_inches, preset.font_points);
    }
    // Used only to word the help: size itself is not touched here, so without --size it keeps the
    // value its owner gave it.
    const auto& plain = report::default_figure_size;
    command
        .add_option("--size", size,
                    fmt::format("the figures' size and text size together, for where they are placed: {}; "
                                "default {} x {} in, {} pt",
                                words, plain.width_inches, plain.height_inches, plain.font_points))
        ->type_name(fmt::format("{}", fmt::join(names, "|")))
        ->check(one_of(names));
    // size and no_title are references into the caller's options and are written during the parse,
    // so the object holding them must still exist then.
    command.add_flag("--no-title", no_title, "the figures without their titles (for a caption of your own)");
}

}  // namespace

Action add_report(CLI::App& command) {
    // Held by a shared pointer because every option below is bound to one of its fields, and the
    // parser writes to them after this function has returned. The action's copy of the pointer
    // keeps them alive until then.
    auto report = std::make_shared<report::ReportOptions>();
    command.add_option("DB", report->store, "the study's store (SQLite)")->required();
    // Positional words fill DB first and then MORE: "report a.db b.db c.db" takes a.db as the
    // store and the other two as further ones.
    command
        .add_option(
            "MORE", report->more_stores,
            "further stores of the same family, drawn in the same figures (a study key tells them apart)")
        ->type_name("DB...");
    // Takes one value per use, so that in "--label A b.db" the word b.db remains a store instead
    // of becoming a second label. Several stores need the option repeated.
    command
        .add_option("--label", report->labels,
                    "each store's name in the legends, in their order (default: the file's name)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    command
        .add_option("-o,--out", report->out_dir,
                    "the report's folder (default: the store's name with _report)")
        ->type_name("DIR");
    command.add_option("--x", report->x, std::string(x_axis_help))->type_name("KEY");
    // Unlike --label, this option takes several names in a row. A further store written after them
    // would be read as one more measure, so the stores go before it.
    command
        .add_option("--scalar", report->scalars,
                    "draw these instead of the default measures: PROCESS.SCALAR, a scalar's name or a "
                    "derived measure (\"throughput S\", \"loss ratio\", ...)")
        ->type_name("NAME...");
    // The metavar and the check are the ones plot uses too, so both commands accept the same
    // levels and refuse others while parsing, before any store is opened.
    command
        .add_option("--confidence", report->confidence,
                    "confidence level of the intervals (default: the study's)")
        ->type_name(std::string(confidence_metavar))
        ->check(confidence_level());
    command.add_flag("--include-flagged", report->include_flagged,
                     "count flagged runs (model errors, a broken audit) in the figures and tables, marked");
    command
        .add_option(
            "--compare", report->compare,
            "also a figure per measure of its difference to the point with KEY = BASELINE, paired over "
            "the replications sharing a seed (as cpchsim results --compare)")
        ->type_name("KEY=BASELINE");
    command.add_option("--title", report->title, "the page's title (default: Study report: FILE)")
        ->type_name("TITLE");
    // The braces in this help are a plain literal and are printed as they stand; passed through
    // fmt::format, they would be taken for placeholders. One value per use keeps a store after it
    // from being read as another label.
    command
        .add_option("--legend", report->legends,
                    "how the legends name the key's values, {} for the value (\"src.count={} source|{} "
                    "sources\"), instead of [study.labels] (repeatable)")
        ->type_name("KEY=LABEL")
        ->allow_extra_args(false);
    // Each use adds one condition, and the word after it is left for the positional stores.
    command
        .add_option("--where", report->where,
                    "draw and list only the points where KEY has VALUE, as cpchsim results --where "
                    "(repeatable)")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    add_figure_style(command, report->size, report->no_title);
    // The fields are read when the action is called, not when it is made, so it sees what the
    // parse has put there.
    return [report] { return report::report_command(*report); };
}

Action add_plot(CLI::App& command) {
    // Shared with the returned action for the same reason as the report's options: the parser
    // fills the fields later.
    auto plot = std::make_shared<report::PlotOptions>();
    command.add_option("DB", plot->store, "the study's store (SQLite)")->required();
    command.add_option("--x", plot->x, std::string(x_axis_help))->type_name("KEY");
    // Required, unlike --x: the axis has a default rule to fall back on, the measure has none.
    command.add_option("--y", plot->y, "PROCESS.SCALAR, a scalar's name or a derived measure")
        ->type_name("NAME")
        ->required();
    // Three spellings of one option, all writing to the same field.
    command
        .add_option("-o,--out,--output", plot->out_file,
                    "FILE.svg, FILE.png or FILE.pdf (default: the measure's name with .svg)")
        ->type_name("FILE");
    command
        .add_option("--confidence", plot->confidence,
                    "confidence level of the intervals (default: the study's)")
        ->type_name(std::string(confidence_metavar))
        ->check(confidence_level());
    command.add_flag("--include-flagged", plot->include_flagged,
                     "count flagged runs (model errors, a broken audit) in the figure");
    command.add_option("--title", plot->title, "the figure's title")->type_name("TITLE");
    command
        .add_option("--legend", plot->legends,
                    "KEY=LABEL: how the legend names the key's values (repeatable)")
        ->type_name("KEY=LABEL")
        ->allow_extra_args(false);
    // As in report, a single value is taken each time, so "--where KEY=VALUE study.db" still
    // leaves study.db as DB.
    command
        .add_option("--where", plot->where,
                    "draw only the points where KEY has VALUE, as cpchsim results --where (repeatable)")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    add_figure_style(command, plot->size, plot->no_title);
    return [plot] { return report::plot_command(*plot); };
}

}  // namespace cpchsim::cli
