// cpchsim: runs CPCH access scenarios and studies, and reports their results.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cpchsim/conventions/exit_status.hpp>
#include <cpchsim/run_output/build_info.hpp>
#include <cpchsim/run_output/failure_text.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/worker.hpp>
#include "command_line.hpp"
#include "subcommand.hpp"

namespace {

using namespace cpchsim;
using cli::Subcommand;
namespace tables = conventions::exit_status_tables;

// Every subcommand, in the order `cpchsim help` lists them.
const Subcommand subcommands[] = {
    {"run", "run a scenario (the built-in default without SCENARIO) and print its results", tables::run,
     cli::add_run},
    {"check",
     "read and validate a scenario or study file; print every process with every attribute value, "
     "defaults included, and a study's points",
     tables::check, cli::add_check},
    {"init", "write the default scenario as a commented file to start from (printed when no FILE is given)",
     tables::plain, cli::add_init},
    {"models",
     "list the models found, with their attributes, the packet formats and the kernel's distributions",
     tables::plain, cli::add_models},
    {"find-file", "tell where a data file named in a distribution text is found, or every directory searched",
     tables::find_file, cli::add_find_file},
    {"study",
     "run a parameter study: every point and replication of a study file not yet in its store, in worker "
     "processes",
     tables::study, cli::add_study},
    {"results", "summarise a study's store: per point and scalar the mean and its Student t interval",
     tables::results, cli::add_results},
    {"report", "write a study store's figures and one HTML page (DIR/index.html) that opens in any browser",
     tables::report, cli::add_report},
    {"plot", "draw one measure of a study store against one axis, as SVG, PNG or PDF", tables::plot,
     cli::add_plot},
    {"view",
     "make the run viewer's page (DIR/index.html, one file that opens in any browser) from a result folder "
     "written with --trace --animate --packets --vectors",
     tables::view, cli::add_view},
};

std::string version_text() {
    return fmt::format("cpchsim {} (commit {}, {})", run_output::cpchsim_version(),
                       run_output::build_commit(), run_output::compiler_name());
}

// What was printed is flushed; when standard output could not take it (a
// full disk, a closed pipe) the command says so and ends with its own
// status instead of success. A command that did nothing, could not write
// its files or was interrupted keeps its status, which says more.
int standard_output_checked(int status) {
    // The C++ stream is flushed first, since its bytes may pass through stdout's buffer, which the
    // fflush below then empties. errno is cleared just before that call so that a reason read
    // after a failure belongs to it.
    std::cout.flush();
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int error = flush_failed ? errno : 0;
    // Three places can hold a failure: the flush just made, the error flag stdout keeps from an
    // earlier write, and the state of std::cout. Only the first gives a reason to print; for the
    // other two error stays 0 and the message goes without one.
    if (!flush_failed && std::ferror(stdout) == 0 && std::cout) return status;
    std::cerr << fmt::format("cpchsim: standard output could not be written{}: what it shows is incomplete\n",
                             error != 0 ? fmt::format(" ({})", std::strerror(error)) : std::string());
    namespace statuses = conventions::exit_statuses;
    // Only these three outcomes are replaced. Any other status is returned unchanged, though the
    // message above has still been printed.
    return status == statuses::completed || status == statuses::ended ||
                   status == statuses::fingerprint_differs
               ? statuses::standard_output_failed
               : status;
}

// Returns the refused status so that a caller can print and leave in one statement.
int print_error(const std::string& message) {
    std::cerr << cli::message_prefix << message << '\n';
    return conventions::exit_statuses::refused;
}

// `cpchsim help [COMMAND]`: the help of cpchsim or of one command.
int help_command(const CLI::App& app, const std::optional<std::string>& name) {
    if (!name) {
        std::cout << cli::top_help_text(app);
        return conventions::exit_statuses::completed;
    }
    // Called with a filter, get_subcommands goes over all registered commands; without one it
    // would give only those parsed, which here is help itself. The filter accepts everything, so
    // "help help" is found too.
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; }))
        if (command->get_name() == *name) {
            std::cout << command->help();
            return conventions::exit_statuses::completed;
        }
    // The table of subcommands does not hold help, which main registers by hand, so it is added
    // here for the hint to be able to suggest it.
    std::vector<std::string> names;
    for (const auto& subcommand : subcommands) names.emplace_back(subcommand.name);
    names.emplace_back("help");
    return print_error(
        fmt::format("\"{}\" is not a command{} (see cpchsim help)", *name, cli::nearest_hint(*name, names)));
}

// A fault the command reports: a bad scenario or option value, or a failure
// of the command itself. One about an option points to the command's help.
int report_failure(const std::exception& error, std::string_view command) {
    std::string message = error.what();
    // The leading dash is the only sign that a message concerns an option, so a fault thrown about
    // one has to begin with the option's name to get the pointer to the help.
    if (message.starts_with("-")) message += " " + cli::see_help(command);
    return print_error(message);
}

}  // namespace

int main(int argc, char** argv) {
    // A worker of a study: started by the study's coordinator, not by users.
    if (argc == 2 && std::string_view(argv[1]) == study::worker_subcommand) return study::worker_main();
    // The words without the program's name, kept beside argv for the checks and error texts that
    // look at the line as it was typed.
    const std::vector<std::string> args(argv + 1, argv + argc);

    CLI::App app{
        "cpchsim simulates uplink packet access on the UMTS Common Packet Channel (CPCH): it runs "
        "scenarios and parameter studies, and reports their results.",
        "cpchsim"};
    app.formatter(cli::help_formatter());
    app.set_help_flag("-h,--help", "print this help");
    app.set_version_flag("--version", version_text(), "print the version, the commit built and the compiler");
    // Exactly one command per line: none, or a second one, is a parse error.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done; 1 bad usage; each command's own are listed by cpchsim help COMMAND (or cpchsim "
        "COMMAND --help).");

    // Pairs each command with what it will do. The pointers stay owned by app; the actions own the
    // storage their options are bound to, so this vector must live through the parse and the call.
    std::vector<std::pair<CLI::App*, cli::Action>> actions;
    for (const auto& subcommand : subcommands) {
        auto* command = app.add_subcommand(std::string(subcommand.name), std::string(subcommand.description));
        // Calling add only registers options and returns the action; nothing of the command runs
        // until the line has been parsed.
        actions.emplace_back(command, subcommand.add(*command));
        command->footer(cli::exit_status_text(subcommand.statuses));
    }
    std::optional<std::string> help_about;
    // Registered apart from the table because its action needs the whole app, which the table's
    // add functions are not given. It therefore has no entry in actions and is tested by itself
    // below.
    auto* help = app.add_subcommand("help", "print the help of cpchsim, or of one command");
    help->add_option("COMMAND", help_about, "the command");
    help->footer(cli::exit_status_text(tables::help));

    // Comes before the parse so that this message is given in place of whatever the parser would
    // say about the same words.
    if (const auto misplaced = cli::misplaced_words(app, args)) return print_error(*misplaced);
    try {
        // Help and version requests leave the parser as exceptions derived from ParseError, so
        // their handlers must stand before the one for ParseError; after it, they would be
        // reported as bad usage. For them app.exit prints the text and gives status 0, which still
        // passes through the check of standard output.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return standard_output_checked(app.exit(e));
    } catch (const CLI::ParseError& e) {
        return print_error(cli::parse_error_text(app, e, args));
    }

    // Found before the try block, since the handler for failures needs the name to point to the
    // right help.
    const std::string command = cli::command_named(app, args);
    try {
        if (*help) return standard_output_checked(help_command(app, help_about));
        // A command converts to true when it was on the parsed line. As only one can be, the first
        // match is the one to run, and its status goes through the check of standard output. An
        // action that throws skips that check and ends as refused.
        for (const auto& [subcommand, action] : actions)
            if (*subcommand) return standard_output_checked(action());
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so it has to be caught first to get its own text
        // instead of what().
        return print_error(run_output::out_of_memory_text);
    } catch (const std::exception& error) {
        return report_failure(error, command);
    } catch (...) {
        return print_error("an unexpected failure");
    }
    // Reached only if no command matched, which require_subcommand(1) already turns into a parse
    // error.
    return conventions::exit_statuses::refused;
}
