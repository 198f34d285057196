// The options of `cpchsim view`.
#include <memory>

#include <cpchsim/viewer/view_files.hpp>
#include "subcommand.hpp"

namespace cpchsim::cli {

// Binds the result folder, an optional page folder and an optional time window to a shared
// ViewOptions, and returns an action that passes them to view_command; the result folder is
// required, and the window's FROM:TO form is not checked here.
Action add_view(CLI::App& command) {
    auto options = std::make_shared<viewer::ViewOptions>();
    command.add_option("OUT_DIR", options->result_dir, "the result folder")->required();
    command.add_option("-o,--out", options->view_dir, "the page's folder (default: OUT_DIR with _view)")
        ->type_name("DIR");
    command
        .add_option(
            "--window", options->window,
            "the part of the run the page holds, FROM:TO in simulated seconds (default: the whole run, "
            "or as much as the page holds)")
        ->type_name("FROM:TO");
    return [options] { return viewer::view_command(*options); };
}

}  // namespace cpchsim::cli
