/*
 * Joins the fixed parts and the run's data into one HTML text, with the data in its own script
 * element ahead of the page's script, so that it is already there when the script runs.
 */
#include <fmt/format.h>

#include <cpchsim/viewer/page_data.hpp>

#include "page_assets.hpp"

namespace cpchsim::viewer {

std::string page_html(const PageData& data) {
    const std::string title =
        "cpchsim run: " + (data.title.empty() ? std::string("the default scenario") : data.title);
    std::string html;
    html.reserve(data.json.size() + page_script().size() + page_style().size() + 8192);
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing is fetched: the page's data, style and script are all inside it.
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
        "'unsafe-inline'; "
        "style-src 'unsafe-inline'; img-src data:\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The title can come from the run's origin, so it is escaped here and again in the heading.
    html += fmt::format("<title>{}</title>\n<style>\n", html_text(title));
    html += page_style();
    html += "</style>\n</head>\n<body>\n";
    html += fmt::format("<header><h1>{}</h1><p id=\"run-summary\"></p></header>\n", html_text(title));
    html += page_body();
    html += "<script type=\"application/json\" id=\"run-data\">";
    // Put in as it is: HTML entities are not decoded inside a script element, and make_page_data
    // has already escaped each < in the texts.
    html += data.json;
    html += "</script>\n<script>\n";
    html += page_script();
    html += "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace cpchsim::viewer
