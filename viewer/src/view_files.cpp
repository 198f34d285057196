/*
 * Builds the viewer's page from a result folder and writes it to a folder of its own, refusing one
 * that holds files it does not recognise. view_command settles the time window and the target
 * folder, has records_in confirm that the run lists every record the page needs, and passes both
 * on to write_view. A small marker file beside the page is how a later call recognises a folder it
 * may write to again. Problems found on the way are thrown as ViewError, which view_command prints
 * before it returns 1.
 */
#include <cpchsim/viewer/view_files.hpp>

#include <unistd.h>

#include <fstream>
#include <iostream>

#include <fast_float/fast_float.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/run_output/output_files.hpp>
#include <cpchsim/viewer/page_data.hpp>

namespace cpchsim::viewer {

namespace fs = std::filesystem;

namespace {

// What the marker says, so that a file of that name made by anything else
// is not taken for one.
constexpr std::string_view marker_text = "cpchsim view: this folder holds a page written by cpchsim\n";

struct NeededRecord {
    std::string_view name;
    std::string_view option;  // of cpchsim run, that writes it
};
// The message of records_in takes the missing options from this table, so a name and its option
// must stay paired. The paths that records_in returns spell the same names out again and have to
// be changed along with these.
constexpr NeededRecord needed_records[] = {{"trace.txt", "--trace"},
                                           {"animation.tsv", "--animate"},
                                           {"packets.tsv", "--packets"},
                                           {"vectors.csv", "--vectors"}};

// An empty side leaves the window open there. from_chars also reads "inf" and "nan" as numbers, so
// isfinite is needed to refuse them.
std::optional<double> window_end(std::string_view text, std::string_view whole) {
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto result = fast_float::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || !std::isfinite(value) ||
        value < 0.0)
        throw ViewError(fmt::format(
            "\"{}\" is not a time window: FROM:TO in simulated seconds (\"{}\" is no time)", whole, text));
    return value;
}

bool is_marker(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed and counts as no marker. The match is
    // exact, so extra text rules a file out too.
    return in.good() || in.eof() ? text == marker_text : false;
}

}  // namespace

TimeWindow parse_time_window(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        throw ViewError(fmt::format("\"{}\" is not a time window: FROM:TO in simulated seconds", text));
    // Splits at the first colon: "5:" has no end, ":" is open on both sides, and "1:2:3" fails
    // because "2:3" is no number.
    TimeWindow window{window_end(text.substr(0, colon), text), window_end(text.substr(colon + 1), text)};
    // Equal ends pass; "5:2" does not.
    if (window.from && window.to && *window.to < *window.from)
        throw ViewError(fmt::format("the time window \"{}\" ends before it starts", text));
    return window;
}

RecordFiles records_in(const fs::path& result_dir) {
    std::error_code ec;
    if (!fs::is_directory(result_dir, ec))
        throw ViewError(fmt::format("{}: no such folder (a result folder of cpchsim run --out DIR)",
                                    result_dir.string()));
    const fs::path run_json = result_dir / std::string(run_output::commit_record_name);
    if (const std::string fault =
            conventions::input_file_fault(run_json, run_output::default_record_limit, "a run.json");
        !fault.empty())
        throw ViewError(fmt::format("{}: {}", run_json.string(), fault));
    std::ifstream in(run_json, std::ios::binary);
    if (!in)
        throw ViewError(
            fmt::format("{} holds no result set (no {}); write one with cpchsim run --out {} --trace "
                        "--animate --packets --vectors",
                        result_dir.string(), run_output::commit_record_name, result_dir.string()));
    std::vector<std::string> files;
    try {
        const nlohmann::json doc = nlohmann::json::parse(in);
        // What counts is the list in run.json, not what lies in the folder: a trace.txt that the
        // list does not name is treated as missing.
        for (const auto& entry : doc.at("files")) files.push_back(entry.at("name").get<std::string>());
    } catch (const nlohmann::json::exception& error) {
        throw ViewError(
            fmt::format("{}: not a run.json of cpchsim run: {}", run_json.string(), error.what()));
    }
    std::vector<std::string> missing;
    std::vector<std::string> options;
    // Gathers everything that is missing before failing, so the message can give one command with
    // all the options to add.
    for (const auto& record : needed_records) {
        if (std::find(files.begin(), files.end(), record.name) != files.end()) continue;
        missing.emplace_back(record.name);
        options.emplace_back(record.option);
    }
    if (!missing.empty())
        throw ViewError(fmt::format(
            "the result set in {} has no {}, which the page needs; run it again with cpchsim run --out {} {} "
            "(or cpchsim run --view DIR)",
            result_dir.string(), fmt::join(missing, ", "), result_dir.string(), fmt::join(options, " ")));
    return RecordFiles{run_json, result_dir / "trace.txt", result_dir / "animation.tsv",
                       result_dir / "packets.tsv", result_dir / "vectors.csv"};
}

void check_view_folder(const fs::path& dir) {
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    // A folder that does not exist yet is accepted; write_view makes it.
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status))
        throw ViewError(fmt::format("\"{}\" is not a folder; name a folder for the view", dir.string()));
    // A page a killed view left half written is ours to take away.
    run_output::remove_dead_temporaries(dir);
    bool marked = false;
    // An empty folder passes, and so does one with the marker, with or without the page. A file
    // with the marker's name but other contents falls through to the second test and is refused
    // like any foreign file.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == view_marker_name && is_marker(it->path())) {
            marked = true;
        } else if (name != view_page_name) {
            throw ViewError(
                fmt::format("\"{}\" holds {}, which no view of cpchsim wrote; name another folder "
                            "(nothing in it is changed)",
                            dir.string(), name));
        }
    }
    // An error also ends the loop, so ec has to be looked at before the entries seen so far are
    // taken as complete.
    if (ec) throw ViewError(fmt::format("\"{}\" cannot be read: {}", dir.string(), ec.message()));
    // Has to wait until after the loop, because a directory is listed in no fixed order and the
    // page may come before the marker.
    if (!marked && fs::exists(dir / std::string(view_page_name), ec))
        throw ViewError(
            fmt::format("\"{}\" holds an {} that no view of cpchsim wrote; name another folder "
                        "(nothing in it is changed)",
                        dir.string(), view_page_name));
}

namespace {

// The folder as an absolute path without a trailing separator, so that it
// has a name and a parent ("v/" and "." included).
fs::path absolute_folder(const fs::path& dir) {
    // Both "v/" and "." normalise to a path that ends in a separator and so has no filename;
    // parent_path then drops just that separator, as from "/work/v/" to "/work/v".
    const fs::path absolute = fs::absolute(dir).lexically_normal();
    return absolute.has_filename() ? absolute : absolute.parent_path();
}

}  // namespace

fs::path records_folder_for(const fs::path& dir) {
    return run_output::temporary_beside(absolute_folder(dir), "records");
}

ViewReport write_view(const fs::path& dir, const RecordFiles& records, const TimeWindow& window) {
    // view_command has checked already, but a direct caller may not have.
    check_view_folder(dir);
    // What a killed view or run --view left beside the page's folder.
    run_output::remove_dead_temporaries(absolute_folder(dir).parent_path());
    // The page is built in memory before the folder is made, so records that cannot be read leave
    // no new folder behind and an existing page as it was.
    const PageData data = make_page_data(records, window);
    const std::string html = page_html(data);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        throw ViewError(
            fmt::format("cannot make the folder \"{}\"{}", dir.string(), ec ? ": " + ec.message() : ""));
    const fs::path page = dir / std::string(view_page_name);
    try {
        // The marker first: a folder with a page of ours always has it.
        run_output::write_file_atomically(dir / std::string(view_marker_name), marker_text);
        // Stopping between the two writes leaves at worst a marker without a page, which
        // check_view_folder accepts. In the other order a page could be left alone, and the next
        // view would refuse the folder.
        run_output::write_file_atomically(page, html);
    } catch (const run_output::OutputError& error) {
        // view_command catches ViewError, so a failed write is passed on as one.
        throw ViewError(error.what());
    }
    ViewReport report;
    report.page = page;
    // The size is in millions of bytes, so 2,500,000 shows as 2.5 MB.
    report.summary = fmt::format(
        "wrote {} ({:.1f} MB): {} processes, {} state bars, {} events, {} packet record lines, {} statistic "
        "writes, {} to {} s{}",
        page.string(), static_cast<double>(html.size()) / 1e6, data.processes, data.bars, data.events,
        data.packet_lines, data.series_points, data.from, data.to,
        data.cut ? fmt::format(" (the page holds at most {} events; give --window FROM:TO for another part)",
                               page_event_budget)
                 : "");
    return report;
}

int view_command(const ViewOptions& options) {
    const fs::path result_dir = options.result_dir;
    fs::path view_dir;
    if (options.view_dir) {
        view_dir = *options.view_dir;
    } else {
        // With its trailing slash "out/r1/" has no filename, so the parent path is taken and the
        // view goes to "out/r1_view", not to "_view" inside the results.
        const fs::path normal = result_dir.lexically_normal();
        const fs::path base = normal.has_filename() ? normal : normal.parent_path();
        view_dir = base.string() + "_view";
    }
    try {
        const TimeWindow window = options.window ? parse_time_window(*options.window) : TimeWindow{};
        // Comes before the records are looked at, so an unusable target folder is reported first.
        check_view_folder(view_dir);
        const RecordFiles records = records_in(result_dir);
        std::cout << "cpchsim: " << write_view(view_dir, records, window).summary << '\n';
        return 0;
    } catch (const ViewError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace cpchsim::viewer
