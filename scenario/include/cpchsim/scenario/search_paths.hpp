// Where models and data files are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/scenario.hpp>

namespace cpchsim::scenario {

struct ModelDirectory {
    std::filesystem::path path;
    std::string origin;  // "built in", "CPCHSIM_MODEL_PATH", or the scenario position
};

// The directory of the running executable (/proc/self/exe).
std::filesystem::path executable_dir();

// Model directories in the order they are searched: the scenario's
// [run] model_dirs, then CPCHSIM_MODEL_PATH (colon-separated), then
// <executable>/../lib/cpchsim/models. A model found in an earlier directory
// hides one of the same name in a later one. Duplicates are dropped.
std::vector<ModelDirectory> model_directories(const Scenario* scenario);

// Reads the description files of the directories. Throws ScenarioError for a
// directory that does not exist (naming where it was given) or a description
// file that cannot be read.
Catalog load_models(const std::vector<ModelDirectory>& dirs);

// The file a data-file name refers to, by the kernel's own search
// (cpchsim::find_data_file), and whether the found file can be opened.
struct DataFileSearch : cpchsim::DataFileSearch {
    bool readable = false;
};
DataFileSearch find_data_file(const std::string& name, const std::vector<std::filesystem::path>& data_dirs);

}  // namespace cpchsim::scenario
