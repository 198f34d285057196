// The data a page holds, as one JSON text safe to place inside an HTML
// script element, and the page around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <cpchsim/viewer/view_files.hpp>

namespace cpchsim::viewer {

struct PageData {
    std::string json;  // safe inside <script type="application/json">
    std::string title;
    double from = 0.0;  // the part of the run the page holds
    double to = 0.0;
    bool cut = false;  // the event budget ended the window before its end
    std::size_t events = 0;
    std::size_t bars = 0;
    std::size_t packet_lines = 0;
    std::size_t series_points = 0;
    std::size_t processes = 0;
};

// Reads the records, keeping what falls in the window (the statistics'
// writes whole), up to page_event_budget events. Throws ViewError.
PageData make_page_data(const RecordFiles& records, const TimeWindow& window,
                        std::size_t event_budget = page_event_budget);

// A JSON string for text, with <, >, & and the line and paragraph separators
// (U+2028, U+2029) written as \u escapes, so that no name can end the script
// element it stands in or be read as markup.
std::string script_safe_json_string(std::string_view text);
// Text for HTML content or an attribute value: & < > " ' escaped.
std::string html_text(std::string_view text);

// The whole page: the data, the style and the script inside it.
std::string page_html(const PageData& data);

}  // namespace cpchsim::viewer
