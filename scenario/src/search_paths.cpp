/*
 * Gathers the directories that hold models, loads a catalog from them and looks up data files. The
 * directory list is built in a fixed order (scenario, environment, built in), and each entry
 * carries its origin so that load_models can say where a missing directory was named. Failures to
 * find or load models leave as ScenarioError.
 */
#include <cpchsim/scenario/search_paths.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace cpchsim::scenario {

namespace fs = std::filesystem;

fs::path executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw ScenarioError(fmt::format("cannot find the cpchsim executable's directory: {}", ec.message()));
    return exe.parent_path();
}

namespace {

// Compares resolved paths, so two spellings or a symbolic link to one directory count once. The
// first entry wins and keeps its own path and origin.
void add_unique(std::vector<ModelDirectory>& dirs, ModelDirectory dir) {
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(dir.path, ec);
    for (const auto& existing : dirs) {
        std::error_code ec2;
        if (fs::weakly_canonical(existing.path, ec2) == key) return;
    }
    dirs.push_back(std::move(dir));
}

}  // namespace

std::vector<ModelDirectory> model_directories(const Scenario* scenario) {
    std::vector<ModelDirectory> dirs;
    // model_dirs and model_dirs_where run in parallel: index i must mean the same directory in
    // both.
    if (scenario != nullptr)
        for (std::size_t i = 0; i < scenario->run.model_dirs.size(); ++i)
            add_unique(dirs, {scenario->run.model_dirs[i], to_string(scenario->run.model_dirs_where[i])});
    if (const char* env = std::getenv("CPCHSIM_MODEL_PATH")) {
        std::string_view rest(env);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty entries are skipped: "/a::/b" gives /a and /b. Relative ones start at the
            // current directory.
            if (!entry.empty())
                add_unique(dirs, {fs::absolute(fs::path(entry)).lexically_normal(), "CPCHSIM_MODEL_PATH"});
            // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and
            // the loop would not end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The build tree mirrors the installed tree: bin/ beside lib/.
    const fs::path prefix = executable_dir().parent_path();
    for (const std::string& lib : {std::string("lib"), std::string(CPCHSIM_LIB_DIR_NAME)}) {
        const fs::path dir = prefix / lib / CPCHSIM_MODEL_DIR_NAME;
        std::error_code ec;
        // Plain lib is listed even when absent, so that load_models reports an incomplete
        // installation; the other name counts only if it exists.
        if (lib != "lib" && !fs::is_directory(dir, ec)) continue;
        add_unique(dirs, {dir, "built in"});
    }
    return dirs;
}

Catalog load_models(const std::vector<ModelDirectory>& dirs) {
    std::vector<fs::path> paths;
    for (const auto& dir : dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir.path, ec))
            throw ScenarioError(fmt::format("{}: model directory \"{}\" {}", dir.origin, dir.path.string(),
                                            dir.origin == "built in"
                                                ? "does not exist; is cpchsim built or installed completely?"
                                                : "does not exist"));
        paths.push_back(dir.path);
    }
    try {
        return load_catalog(paths);
    } catch (const DescriptionError& error) {
        throw ScenarioError(error.what());
    }
}

DataFileSearch find_data_file(const std::string& name, const std::vector<fs::path>& data_dirs) {
    DataFileSearch search;
    static_cast<cpchsim::DataFileSearch&>(search) = cpchsim::find_data_file(name, data_dirs);
    if (search.found) {
        // Opens the path as found, before normalising, since dropping ".." by text can change
        // which file a path through a symbolic link means.
        search.readable = std::ifstream(*search.found, std::ios::binary).good();
        search.found = search.found->lexically_normal();
    }
    return search;
}

}  // namespace cpchsim::scenario
