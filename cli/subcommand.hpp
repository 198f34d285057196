// A subcommand of cpchsim: its name, what it does, its exit statuses, and
// the function that adds its arguments and options to the command line and
// returns what runs it once the line is parsed. main.cpp lists them all.
#pragma once

#include <functional>
#include <string_view>

#include <CLI/CLI.hpp>

#include <cpchsim/conventions/exit_status.hpp>

namespace cpchsim::cli {

using Action = std::function<int()>;

struct Subcommand {
    std::string_view name;
    std::string_view description;  // one sentence, for its help and cpchsim's list
    conventions::ExitStatusTable statuses;
    Action (*add)(CLI::App& command);
};

// Scenarios (run_subcommands.cpp).
Action add_run(CLI::App& command);
Action add_check(CLI::App& command);
// Files and listings (listing_subcommands.cpp).
Action add_init(CLI::App& command);
Action add_models(CLI::App& command);
Action add_find_file(CLI::App& command);
// Studies (study_subcommands.cpp).
Action add_study(CLI::App& command);
Action add_results(CLI::App& command);
// Reports (report_subcommands.cpp).
Action add_report(CLI::App& command);
Action add_plot(CLI::App& command);
// The run viewer (view_subcommand.cpp).
Action add_view(CLI::App& command);

}  // namespace cpchsim::cli
