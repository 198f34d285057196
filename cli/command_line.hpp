// The dialect of cpchsim's command line: the help of every command, the
// checks of option values, and the messages of a command line that cannot be
// parsed. Every command speaks it, so option names, metavars, ranges and
// messages read the same everywhere.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include <cpchsim/conventions/exit_status.hpp>

namespace cpchsim::cli {

// Every message of the command starts with it.
inline constexpr std::string_view message_prefix = "cpchsim: ";

// The width the help is wrapped to.
inline constexpr std::size_t help_width = 80;

// Help of the usual kind for cpchsim and each command: usage, what it does,
// arguments, options with plain metavars, exit statuses (the footer).
std::shared_ptr<CLI::FormatterBase> help_formatter();

// `text` wrapped to `width` columns, every line after the first indented by
// `indent` spaces (the first is the caller's).
std::string wrapped(std::string_view text, std::size_t indent, std::size_t width = help_width);

// "Exit status:" and a command's table, for its help.
std::string exit_status_text(conventions::ExitStatusTable table);

// Checks of option values, with this command's messages and no text of
// their own in the help (the metavar says what is wanted).
CLI::Validator one_of(std::vector<std::string> words);
CLI::Validator whole_number_from(long long least);
CLI::Validator seconds();           // a finite number, 0 or more
CLI::Validator confidence_level();  // 0.5 .. 0.9999
inline constexpr std::string_view confidence_metavar = "0.5..0.9999";

// A command line that is wrong before it is parsed: options given before the
// command, an unknown command, an unknown option of the command. The message
// (without the prefix), or none.
std::optional<std::string> misplaced_words(const CLI::App& app, std::span<const std::string> args);

// The message of a command line CLI11 could not parse, in this command's
// words, with the help to see.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error,
                             std::span<const std::string> args);

// The help of cpchsim itself (CLI11's help() gives a chosen command's).
std::string top_help_text(const CLI::App& app);

// The nearest names as the end of a clause: "; did you mean "a"?", or
// nothing when none is close.
std::string nearest_hint(std::string_view wanted, const std::vector<std::string>& candidates);

// "(see cpchsim run --help)", or "(see cpchsim --help)" without a command.
std::string see_help(std::string_view command);

// The command named on the line: its first word that is a command's name.
std::string command_named(const CLI::App& app, std::span<const std::string> args);

}  // namespace cpchsim::cli
