// The options of `cpchsim init`, `cpchsim models` and `cpchsim find-file`.
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "subcommand.hpp"

namespace cpchsim::cli {

Action add_init(CLI::App& command) {
    struct Line {
        std::optional<std::string> file;
        bool force = false;
    };
    // The parser keeps references to these fields and fills them after this function has returned.
    // The returned action shares ownership of them, so it has to be kept at least until the
    // command line is parsed.
    auto line = std::make_shared<Line>();
    command.add_option("FILE", line->file, "scenario file to write");
    command.add_flag("--force", line->force, "overwrite FILE if it exists");
    return [line] { return cli::init_command(line->file, line->force); };
}

Action add_models(CLI::App& command) {
    // A single value needs no struct, but it lives on the heap for the same reason: the option is
    // bound to the object itself, and the action reads it only when called.
    auto scenario = std::make_shared<std::optional<std::string>>();
    command.add_option("--scenario", *scenario, "also search the scenario's model_dirs")->type_name("FILE");
    return [scenario] { return cli::models_command(*scenario); };
}

Action add_find_file(CLI::App& command) {
    struct Line {
        std::string name;
        std::optional<std::string> scenario;
    };
    // NAME can be a plain string because the option is required: the action does not run without
    // it.
    auto line = std::make_shared<Line>();
    command.add_option("NAME", line->name, "the data file's name, as a distribution text names it")
        ->required();
    command
        .add_option("--scenario", line->scenario,
                    "the scenario whose data_dirs are searched (default: the current directory)")
        ->type_name("FILE");
    return [line] { return cli::find_file_command(line->name, line->scenario); };
}

}  // namespace cpchsim::cli
