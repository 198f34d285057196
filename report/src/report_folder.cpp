/*
 * Decides whether a folder may be replaced by a report, and writes the text that lets a later
 * report recognise it. report_target resolves the given name, refuses folders that hold the
 * command's inputs or the current folder, and accepts one that is absent, empty or filled by an
 * earlier report. That last case rests on the marker file, which marker_text composes and
 * marked_files reads back.
 */
#include <cpchsim/report/report_folder.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <cpchsim/report/figures.hpp>

namespace cpchsim::report {

namespace fs = std::filesystem;

namespace {

// Compared as a whole line by marked_files, so a changed wording makes the folders of earlier
// reports count as foreign.
constexpr const char* marker_heading = "cpchsim report: the files of this report, one per line";

// Absolute and normal, without a trailing separator ("out/" and "." included).
fs::path folder_path(const fs::path& dir) {
    // Run in /home, "out/" becomes "/home/out/" and then "/home/out".
    fs::path path = fs::absolute(dir).lexically_normal();
    if (path.filename().empty() && path.has_parent_path()) path = path.parent_path();
    return path;
}

// Whether `inner` is `outer` or lies under it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
    // Under "/a", the path "/a/b" gives "b" and "/a" itself gives ".", while "/c" gives "../c" and
    // is outside.
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

// The files a marker names; empty when the marker is missing or not ours.
std::set<std::string> marked_files(const fs::path& dir) {
    std::ifstream in(dir / report_marker);
    std::string line;
    if (!std::getline(in, line) || line != marker_heading) return {};
    // The marker does not list itself, so its name is added here.
    std::set<std::string> files{report_marker};
    while (std::getline(in, line))
        if (!line.empty()) files.insert(line);
    return files;
}

// The first entry of `dir` that a report of this command did not write.
std::string foreign_entry(const fs::path& dir) {
    const std::set<std::string> ours = marked_files(dir);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // A listed name must also be a plain file. is_regular_file follows links, so a link needs
        // its own test.
        if (ours.count(name) == 0 || !entry.is_regular_file(ec) || entry.is_symlink(ec)) return name;
    }
    if (ec) return fmt::format("(the folder cannot be read: {})", ec.message());
    return {};
}

}  // namespace

// Only inspects and never changes the folder, so write_report can call it again just before
// publishing. Refusals are thrown as ReportError.
fs::path report_target(const std::string& given, const std::vector<fs::path>& kept) {
    if (given.empty()) throw ReportError("--out \"\": an empty name; give the report's folder");
    fs::path dir = folder_path(given);
    std::error_code ec;
    if (fs::is_symlink(dir, ec)) {
        const fs::path pointed = fs::canonical(dir, ec);
        if (ec || !fs::is_directory(pointed, ec))
            throw ReportError(fmt::format(
                "--out {}: a symbolic link that names no folder; give a folder, or make the one it names",
                given));
        // Publishing renames the folder, and renaming the link would leave the folder it names in
        // place.
        dir = pointed;
    }
    // What the report replaces must not hold the command's own inputs or
    // the folder it runs in: publishing moves the folder away whole.
    const fs::path existing = fs::weakly_canonical(dir, ec);
    const fs::path here = fs::current_path(ec);
    if (!dir.has_parent_path() || dir == dir.root_path() || (!here.empty() && within(here, existing)))
        throw ReportError(fmt::format(
            "--out {}: the current folder, or a folder that holds it; a report replaces its folder "
            "whole, so give a folder of its own, such as --out report",
            given));
    for (const auto& file : kept) {
        std::error_code file_ec;
        const fs::path path = fs::weakly_canonical(fs::absolute(file), file_ec);
        // A kept path that does not exist cannot be lost and is passed over. For a store
        // runs/a.db, the folder runs is refused.
        if (!file_ec && fs::exists(path, file_ec) && within(path, existing))
            throw ReportError(fmt::format(
                "--out {}: holds {}; a report replaces its folder whole, so give a folder of its own", given,
                file.string()));
    }
    if (!fs::exists(dir, ec)) return dir;
    if (!fs::is_directory(dir, ec))
        throw ReportError(fmt::format("--out {}: exists and is not a folder; give another --out", given));
    if (fs::is_empty(dir, ec)) return dir;
    const std::string foreign = foreign_entry(dir);
    if (!foreign.empty())
        throw ReportError(fmt::format(
            "--out {}: holds {}, which no report of cpchsim report wrote (a report's folder holds {} "
            "naming its files); nothing was changed. A report replaces its folder whole: give a new or "
            "empty --out, or move the other files away",
            given, foreign, report_marker));
    return dir;
}

std::string marker_text(const std::vector<std::string>& files) {
    std::string text = std::string(marker_heading) + "\n";
    for (const auto& file : files) text += file + "\n";
    return text;
}

}  // namespace cpchsim::report
