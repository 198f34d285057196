/*
 * Writes what the user reads on the command line: help pages laid out in columns, the checks on
 * option values, and one-line messages for words that cannot be parsed. Help goes from the
 * formatter to a page for the program or for one command, and both build their lists with entry,
 * which leaves line breaking to wrapped. For errors, misplaced_words looks at the raw words and
 * returns nothing where the parser should speak, while parse_error_text rewords what CLI11 threw.
 * No state is kept between calls except the compiled patterns.
 */
#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/scenario/plan.hpp>

namespace cpchsim::cli {

namespace {

// The columns of the help: names from 2, descriptions from 28.
constexpr std::size_t name_indent = 2;
constexpr std::size_t description_column = 28;
// Exit statuses and command names are short, so their lists use narrower columns than the options.
constexpr std::size_t status_column = 12;
constexpr std::size_t command_column = 14;

// The filter that accepts everything matters: without one, CLI11 returns only the commands parsed
// from the line, not those declared.
std::vector<const CLI::App*> commands_of(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

// CLI11 gives a flag a type size of 0, as it takes no value.
bool is_flag(const CLI::Option& option) { return option.get_type_size_max() == 0; }

// "-j, --jobs N": the short name, the first long name, the metavar.
std::string option_names(const CLI::Option& option) {
    std::vector<std::string> names;
    for (const auto& name : option.get_snames()) names.push_back("-" + name);
    // Further long names are left out of the help, though option_words still accepts them.
    if (!option.get_lnames().empty()) names.push_back("--" + option.get_lnames().front());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    if (!is_flag(option) && !option.get_type_name().empty()) text += " " + option.get_type_name();
    return text;
}

// One entry of a list: its name at column 2, its description from `column`
// (on the next line when the name is too long), wrapped.
std::string entry(const std::string& name, std::string_view description,
                  std::size_t column = description_column) {
    std::string line = std::string(name_indent, ' ') + name;
    // The 2 keeps at least two spaces between name and description. At column 28 a name of 24
    // characters still fits (2 + 24 + 2 = 28), and one of 25 pushes the description to the next
    // line. It also keeps the subtraction below from going under zero.
    if (line.size() + 2 > column)
        line += "\n" + std::string(column, ' ');
    else
        line += std::string(column - line.size(), ' ');
    return line + wrapped(description, column) + "\n";
}

// A required positional is shown bare and an optional one in brackets.
std::string usage_of(const CLI::App& command) {
    std::string usage = "Usage: cpchsim " + command.get_name();
    if (!command.get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
        usage += " [OPTIONS]";
    for (const auto* positional :
         command.get_options([](const CLI::Option* o) { return !o->nonpositional(); }))
        usage +=
            positional->get_required() ? " " + positional->get_name() : " [" + positional->get_name() + "]";
    return usage + "\n";
}

std::string top_help(const CLI::App& app) {
    std::string text = "Usage: cpchsim COMMAND [OPTIONS] [ARGUMENTS]\n       cpchsim help [COMMAND]\n\n";
    text += wrapped(app.get_description(), 0) + "\n\nCommands:\n";
    // A command with an empty group is hidden: it still works but is not listed.
    for (const auto* command : commands_of(app))
        if (!command->get_group().empty())
            text += entry(command->get_name(), command->get_description(), command_column);
    text += "\nOptions:\n";
    for (const auto* option : app.get_options())
        text += entry(option_names(*option), option->get_description());
    return text + "\n" + wrapped(app.get_footer(), 0) + "\n";
}

std::string command_help(const CLI::App& command) {
    std::string text = usage_of(command) + "\n" + wrapped(command.get_description(), 0) + "\n";
    const auto positionals = command.get_options([](const CLI::Option* o) { return !o->nonpositional(); });
    if (!positionals.empty()) {
        text += "\nArguments:\n";
        for (const auto* positional : positionals)
            text += entry(positional->get_name(), positional->get_description());
    }
    text += "\nOptions:\n";
    for (const auto* option : command.get_options([](const CLI::Option* o) { return o->nonpositional(); }))
        text += entry(option_names(*option), option->get_description());
    // The footer is added as it stands, because wrapped would join its lines; a table such as
    // exit_status_text makes depends on those breaks.
    if (!command.get_footer().empty()) text += "\n" + command.get_footer();
    return text;
}

// Replaces CLI11's own layout entirely. An app without a parent is the program itself and gets the
// list of commands; the name and mode that CLI11 passes are ignored.
class HelpFormatter : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return app->get_parent() ? command_help(*app) : top_help(*app);
    }
};

// CLI11 takes an empty result as acceptance and anything else as the error message, so each check
// returns {} when the value is good.
CLI::Validator validator(std::function<std::string(std::string&)> check) {
    return CLI::Validator(std::move(check), "");
}

// A number as the scenario's values are read (one reading of numbers for
// the whole command).
std::optional<double> number_in(const std::string& text) { return scenario::decimal_number(text); }

std::string quoted_if_needed(const std::string& word) {
    return word.find_first_of(" \t\"'") == std::string::npos ? word : fmt::format("\"{}\"", word);
}

// Finds hidden commands too; null when no command has exactly this name.
const CLI::App* command_called(const CLI::App& app, std::string_view name) {
    for (const auto* command : commands_of(app))
        if (command->get_name() == name) return command;
    return nullptr;
}

std::vector<std::string> option_words(const CLI::App& command) {
    std::vector<std::string> words;
    for (const auto* option : command.get_options()) {
        for (const auto& name : option->get_lnames()) words.push_back("--" + name);
        for (const auto& name : option->get_snames()) words.push_back("-" + name);
    }
    return words;
}

// Lets a negative value such as -5 pass where a word with a dash would be taken for an option.
bool is_number(const std::string& word) { return number_in(word).has_value(); }

// A word of the command that names no option of it, with the nearest ones.
std::optional<std::string> unknown_option(const CLI::App& command, std::span<const std::string> words) {
    const auto known = option_words(command);
    for (const auto& word : words) {
        // After a bare "--" the words are arguments, whatever they begin with.
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-' || is_number(word)) continue;
        // "--jobs=4" is looked up as "--jobs".
        const std::string name = word.substr(0, word.find('='));
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        if (word[1] != '-' && word.size() > 2) {
            // -q3 or -jN: a short option with its value attached
            if (std::find(known.begin(), known.end(), word.substr(0, 2)) != known.end()) continue;
        }
        return fmt::format("\"{}\" is not an option of cpchsim {}{} {}", name, command.get_name(),
                           nearest_hint(name, known), see_help(command.get_name()));
    }
    return std::nullopt;
}

}  // namespace

std::string top_help_text(const CLI::App& app) { return top_help(app); }

std::string nearest_hint(std::string_view wanted, const std::vector<std::string>& candidates) {
    std::string hint = conventions::did_you_mean(wanted, candidates);
    // The full stop goes because callers put "(see ...)" after the hint.
    if (hint.ends_with(".")) hint.pop_back();
    return hint;
}

std::shared_ptr<CLI::FormatterBase> help_formatter() { return std::make_shared<HelpFormatter>(); }

// Splits at any white space, so line breaks and repeated spaces in the text collapse to one space.
// The first line gets no indent, since the caller has already written up to that column; later
// lines do.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t width) {
    std::string out;
    std::size_t column = indent;
    std::istringstream words{std::string(text)};
    bool first = true;
    for (std::string word; words >> word;) {
        // The width counts from column 0, indent included. With width 80 and 74 columns used, a
        // word of 5 still fits (74 + 1 + 5 = 80) and one of 6 moves down. A word longer than the
        // line is never cut, and the first word never causes a break.
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out;
}

std::string exit_status_text(conventions::ExitStatusTable table) {
    std::string text = "Exit status:\n";
    for (const auto& line : table) {
        // A row without statuses is a remark, set across the full width instead of in the two
        // columns.
        if (line.statuses.empty())
            text += std::string(name_indent, ' ') + wrapped(line.meaning, name_indent) + "\n";
        else
            text += entry(std::string(line.statuses), line.meaning, status_column);
    }
    return text;
}

std::string see_help(std::string_view command) {
    return command.empty() ? "(see cpchsim --help)" : fmt::format("(see cpchsim {} --help)", command);
}

CLI::Validator one_of(std::vector<std::string> words) {
    // The list is captured by copy because the validator outlives this call.
    return validator([words](std::string& value) -> std::string {
        if (std::find(words.begin(), words.end(), value) != words.end()) return {};
        std::string list;
        for (const auto& word : words) list += (list.empty() ? "" : ", ") + word;
        return fmt::format("\"{}\" is not one of {}{}", value, list, nearest_hint(value, words));
    });
}

CLI::Validator whole_number_from(long long least) {
    return validator([least](std::string& value) -> std::string {
        long long number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars stops at the first character it cannot use, so "12x" is caught by the end
        // check; a number too large for long long is caught by the error code. A leading "+" or
        // space is refused as well.
        if (!value.empty() && error == std::errc{} && end == value.data() + value.size() && number >= least)
            return {};
        return fmt::format("\"{}\" is not a whole number of {} or more", value, least);
    });
}

CLI::Validator seconds() {
    return validator([](std::string& value) -> std::string {
        const auto number = number_in(value);
        // Infinity would pass the comparison with 0, so it is ruled out separately.
        if (number && std::isfinite(*number) && *number >= 0.0) return {};
        return fmt::format("\"{}\" is not a number of seconds (0 or more)", value);
    });
}

CLI::Validator confidence_level() {
    return validator([](std::string& value) -> std::string {
        const auto number = number_in(value);
        // Both bounds are included, and the level is a fraction: 0.95 passes, 95 does not. The
        // message takes its range from confidence_metavar, which must change together with these
        // numbers.
        if (number && *number >= 0.5 && *number <= 0.9999) return {};
        return fmt::format("\"{}\" is not a confidence level in {}", value, confidence_metavar);
    });
}

// Takes the first word that equals a command name, wherever it stands, even if it was meant as an
// option's value; empty when there is none.
std::string command_named(const CLI::App& app, std::span<const std::string> args) {
    for (const auto& word : args)
        if (command_called(app, word)) return word;
    return {};
}

// Checks the words in order: options before the command, an unknown command, then unknown options
// of a known one. Nothing returned means no complaint here, not that the line is valid.
std::optional<std::string> misplaced_words(const CLI::App& app, std::span<const std::string> args) {
    if (args.empty()) return std::nullopt;
    const std::string& first = args.front();
    const bool own_option = first == "-h" || first == "--help" || first == "--version";
    if (first.starts_with("-") && !own_option) {
        const auto at = std::find_if(args.begin(), args.end(),
                                     [&](const std::string& word) { return command_called(app, word); });
        if (at == args.end()) return std::nullopt;  // CLI11 says what is wrong
        // Rebuilds the line with the command moved to the front: "--jobs 4 study s.toml" becomes
        // "cpchsim study --jobs 4 s.toml". The loop compares positions, not text, so a later word
        // equal to the command's name is kept.
        std::string line = "cpchsim " + *at;
        for (auto word = args.begin(); word != args.end(); ++word)
            if (word != at) line += " " + quoted_if_needed(*word);
        return fmt::format("options go after the command: {} {}", line, see_help(*at));
    }
    if (first.starts_with("-")) return std::nullopt;
    const CLI::App* command = command_called(app, first);
    if (!command) {
        std::vector<std::string> names;
        // Hidden commands are not suggested.
        for (const auto* each : commands_of(app))
            if (!each->get_group().empty()) names.push_back(each->get_name());
        return fmt::format("\"{}\" is not a command{} (see cpchsim help)", first, nearest_hint(first, names));
    }
    return unknown_option(*command, args.subspan(1));
}

std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error,
                             std::span<const std::string> args) {
    const std::string command = command_named(app, args);
    std::string text = error.what();
    // The match points into text, so each branch copies its pieces out with str() before text is
    // replaced.
    std::smatch match;
    // These patterns follow the wording of CLI11's messages. If that wording changes they stop
    // matching, and the message falls through to the last branch, which only lowers its first
    // letter. For example, "--jobs: 1 required N missing" becomes "--jobs needs a value: N".
    static const std::regex missing_value(R"(^(\S+): \d+ required (\S+) missing$)");
    static const std::regex not_expected(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
    static const std::regex conversion(R"(^Could not convert: (\S+) = (.*)$)");
    static const std::regex required(R"(^(\S+) is required$)");
    if (std::regex_match(text, match, missing_value))
        text = fmt::format("{} needs a value: {}", match[1].str(), match[2].str());
    else if (std::regex_match(text, match, not_expected))
        text = fmt::format("unexpected argument \"{}\"", match[1].str());
    else if (std::regex_match(text, match, conversion))
        text = fmt::format("{}: \"{}\" cannot be read", match[1].str(), match[2].str());
    else if (std::regex_match(text, match, required))
        text = fmt::format("{} is missing", match[1].str());
    else if (text == "A subcommand is required")
        text = "a command is required";
    else if (!text.empty() && !text.starts_with("--"))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    // With no command among the words, the pointer goes to the program's main help.
    return text + " " + see_help(command);
}

}  // namespace cpchsim::cli
