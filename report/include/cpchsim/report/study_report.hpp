// `cpchsim report` and `cpchsim plot`: a study store's figures and page.
//
// Exit statuses: 0 written whole; 1 nothing written (bad usage, a store that
// cannot be read, an unknown --x or --scalar, an output that cannot be
// made); 2 the report was written but without (some of) its figures, since
// gnuplot is missing or failed: the message says why. SIGINT or SIGTERM:
// nothing is written, and the command ends by the signal (130, 143).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cpchsim::report {

struct ReportOptions {
    std::string store;
    // Further stores of the same family, drawn in the same figures: a first
    // key "study" tells them apart (their labels: --label, else each file's
    // name).
    std::vector<std::string> more_stores;
    std::vector<std::string> labels;
    std::optional<std::string> out_dir;  // default: the store's name with "_report", beside it
    std::string x;                       // a varied key, "G", or empty for the default
    std::vector<std::string> scalars;    // empty: the default measures
    double confidence = 0.0;             // 0: the store's
    bool include_flagged = false;        // flagged runs counted in the summary
    std::optional<std::string> compare;  // KEY=BASELINE: a figure of differences per measure
    std::optional<std::string> title;    // the page's title; default "Study report: FILE"
    std::vector<std::string> legends;    // KEY=LABEL: a key's legend instead of [study.labels]
    std::vector<std::string> where;      // KEY=VALUE: only the points where KEY has VALUE
    std::string size;                    // --size: a preset of figure_sizes; empty: the default
    bool no_title = false;               // the figures without their titles
};

struct PlotOptions {
    std::string store;
    std::string x;
    std::string y;
    std::optional<std::string> out_file;  // FILE.svg or FILE.png; default: the measure's name .svg
    double confidence = 0.0;
    bool include_flagged = false;
    std::optional<std::string> title;  // the figure's title
    std::vector<std::string> legends;  // KEY=LABEL, as for the report
    std::vector<std::string> where;    // KEY=VALUE, as for the report
    std::string size;                  // as for the report
    bool no_title = false;
};

// The default report folder of a store: study.db -> study_report.
std::filesystem::path default_report_dir(const std::filesystem::path& store);

int report_command(const ReportOptions& options);
int plot_command(const PlotOptions& options);

}  // namespace cpchsim::report
