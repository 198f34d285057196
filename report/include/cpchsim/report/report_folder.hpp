// The folder a report is written into, and what it may replace.
//
// A report replaces its folder whole, so it is written only into a folder
// that is absent, empty, or holds a report this command wrote and nothing
// else: such a folder holds the marker file report_marker, which names
// every file of that report. Any other folder is refused and left as it is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cpchsim::report {

inline constexpr const char* report_marker = ".cpchsim-report";

// The folder to publish the report as, from --out as given: absolute,
// without a trailing separator, a symbolic link followed to the folder it
// names. Throws ReportError, with what to do, for an empty name, the
// current folder or one holding it, a folder holding one of `kept` (the
// store, the study file), a file that is not a folder, a dangling link and
// a folder holding anything but a report of this command.
std::filesystem::path report_target(const std::string& given, const std::vector<std::filesystem::path>& kept);

// The marker's text for a report of these files.
std::string marker_text(const std::vector<std::string>& files);

}  // namespace cpchsim::report
