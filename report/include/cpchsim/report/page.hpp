// The report's page: one static HTML file that needs no network and no
// script. Every text that comes from the store is escaped.
#pragma once

#include <string>
#include <vector>

#include <cpchsim/report/figures.hpp>
#include <cpchsim/report/report_input.hpp>

namespace cpchsim::report {

// A figure and the files written for it (names relative to the page).
struct FigureFiles {
    Figure figure;
    std::string svg;  // empty when not drawn
    std::string png;  // empty when not drawn
    std::string pdf;  // empty when not drawn
    std::string data;
    std::string script;
};

// The report's CSV files of the summary: every scalar (as `cpchsim results
// --format csv`) and one row per point (as `--measures`).
inline constexpr const char* summary_csv_file = "summary.csv";
inline constexpr const char* measures_csv_file = "measures.csv";

struct PageContext {
    std::string written;       // ISO 8601 UTC
    std::string figures_note;  // why figures are missing, empty when drawn
    std::string title;         // empty: "Study report: FILE"
    int image_width = 900;     // the figures' size on the page, in CSS pixels
    int image_height = 600;
};

std::string page_html(const ReportInput& input, const std::vector<FigureFiles>& figures,
                      const PageContext& context);

// & < > " ' as character references.
std::string html_escape(const std::string& text);

}  // namespace cpchsim::report
