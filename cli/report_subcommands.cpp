// The options of `cpchsim report` and `cpchsim plot`.
#include <memory>

#include <cpchsim/report/study_report.hpp>
#include "command_line.hpp"
#include "subcommand.hpp"

namespace cpchsim::cli {

Action add_report(CLI::App& command) {
    auto report = std::make_shared<report::ReportOptions>();
    command.add_option("DB", report->store, "the study's store (SQLite)")->required();
    command
        .add_option("-o,--out", report->out_dir,
                    "the report's folder (default: the store's name with _report)")
        ->type_name("DIR");
    command
        .add_option("--x", report->x,
                    "the x axis: a varied key as written in the study file, or G for the offered load "
                    "(default: lines along the key with the most values, at G when that key sets the load)")
        ->type_name("KEY");
    command
        .add_option("--scalar", report->scalars,
                    "draw these instead of the default measures: PROCESS.SCALAR, a scalar's name or a "
                    "derived measure (\"throughput S\", \"loss ratio\", ...)")
        ->type_name("NAME...");
    command
        .add_option("--confidence", report->confidence,
                    "confidence level of the intervals (default: the study's)")
        ->type_name(std::string(confidence_metavar))
        ->check(confidence_level());
    command.add_flag("--include-flagged", report->include_flagged,
                     "count flagged runs (model errors, a broken audit) in the figures and tables, marked");
    return [report] { return report::report_command(*report); };
}

Action add_plot(CLI::App& command) {
    auto plot = std::make_shared<report::PlotOptions>();
    command.add_option("DB", plot->store, "the study's store (SQLite)")->required();
    command
        .add_option("--x", plot->x, "a varied key as written in the study file, or G for the offered load")
        ->type_name("KEY")
        ->required();
    command.add_option("--y", plot->y, "PROCESS.SCALAR, a scalar's name or a derived measure")
        ->type_name("NAME")
        ->required();
    command
        .add_option("-o,--out,--output", plot->out_file,
                    "FILE.svg or FILE.png (default: the measure's name with .svg)")
        ->type_name("FILE");
    command
        .add_option("--confidence", plot->confidence,
                    "confidence level of the intervals (default: the study's)")
        ->type_name(std::string(confidence_metavar))
        ->check(confidence_level());
    command.add_flag("--include-flagged", plot->include_flagged,
                     "count flagged runs (model errors, a broken audit) in the figure");
    return [plot] { return report::plot_command(*plot); };
}

}  // namespace cpchsim::cli
