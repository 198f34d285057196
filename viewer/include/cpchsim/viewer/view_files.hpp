// The run viewer's page: one self-contained HTML file, DIR/index.html, made
// from the records of one run, and the folder it is written in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <cpchsim/viewer/run_records.hpp>

namespace cpchsim::viewer {

// The records a page is made from.
struct RecordFiles {
    std::filesystem::path run_json;
    std::filesystem::path trace;
    std::filesystem::path animation;
    std::filesystem::path packets;
    std::filesystem::path vectors;
};

// The files of a result folder as its run.json names them. Throws ViewError
// naming what is missing and the options of cpchsim run that write it.
RecordFiles records_in(const std::filesystem::path& result_dir);

// The part of the run a page holds, in simulated seconds; unset ends: the
// start or the end of the run.
struct TimeWindow {
    std::optional<double> from;
    std::optional<double> to;
};
// "FROM:TO", either side may be empty ("2:", ":10"). Throws ViewError.
TimeWindow parse_time_window(std::string_view text);

// Most events a page holds: about a 60 s run of the default scenario and
// more. A longer run's page holds the events from the window's start up to
// this many, and says so.
inline constexpr std::size_t page_event_budget = 250000;

// The folder of a view: written by this command (it holds the marker file
// and the page, nothing else), empty, or not there. Throws ViewError for any
// other folder, naming it; nothing is ever removed from a folder this
// command did not write.
void check_view_folder(const std::filesystem::path& dir);
inline constexpr std::string_view view_marker_name = ".cpchsim-view";
inline constexpr std::string_view view_page_name = "index.html";

// A result folder for the records of a run whose page goes to dir, beside
// dir (hidden, named after the process), for cpchsim run --view without --out.
std::filesystem::path records_folder_for(const std::filesystem::path& dir);

struct ViewReport {
    std::filesystem::path page;
    std::string summary;  // "wrote view/index.html: 2 processes, 5840 events, ..."
};

// Reads the records, makes the page and writes it (the page whole or not
// at all). Throws ViewError.
ViewReport write_view(const std::filesystem::path& dir, const RecordFiles& records, const TimeWindow& window);

struct ViewOptions {
    std::string result_dir;
    std::optional<std::string> view_dir;  // default: result_dir with _view
    std::optional<std::string> window;
};

// cpchsim view: returns the exit status (0 written, 1 nothing written).
int view_command(const ViewOptions& options);

}  // namespace cpchsim::viewer
