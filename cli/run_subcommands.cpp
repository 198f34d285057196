// The options of `cpchsim run` and `cpchsim check`.
#include <memory>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "commands.hpp"
#include "subcommand.hpp"

namespace cpchsim::cli {

namespace {

// The seed as given on the command line, read once the line is parsed so
// that a bad one is reported like any other fault of the scenario.
struct SeedText {
    // Kept as text because an option bound to a number would have the parser itself refuse a bad
    // value, as a usage error with the parser's wording.
    std::optional<std::string> text;
    // To be called from the action, after the parse: parse_seed throws ScenarioError, which main
    // catches around the action. Without --seed the options are left as they are, so that the
    // scenario's own seed can stand.
    void apply(cli::ScenarioOptions& options) const {
        if (text) options.seed = cli::parse_seed(*text);
    }
};

// What run and check have in common. The seed inside options stays unset until seed.apply is
// called, so options is not complete before that.
struct ScenarioLine {
    cli::ScenarioOptions options;
    SeedText seed;
};

// Binds the options to the fields of line by reference; line must outlive the parse, which is why
// both callers keep it behind a shared pointer.
void add_scenario_options(CLI::App& command, ScenarioLine& line) {
    command
        .add_option("--set", line.options.sets,
                    "set an attribute (repeatable). The process name ends at the first '.', the attribute "
                    "name at the first '=' after it; quote names with spaces: --set \"src.Interarrival "
                    "Time=20\". The name of a counted entry sets all its instances, NAME[i] one of them")
        ->type_name("PROCESS.ATTRIBUTE=VALUE")
        ->allow_extra_args(false);  // one value per --set: a scenario after it stays the scenario
    command
        .add_option("--seed", line.seed.text,
                    "seed of the run's random numbers, 0 .. 2^63-1 (overrides [run] seed)")
        ->type_name("N");
    // A value that fails this check is refused during the parse, whereas a bad seed is only found
    // once the action runs.
    command.add_option("--duration", line.options.duration, "simulated seconds (overrides [run] duration)")
        ->type_name("SECONDS")
        ->check(seconds());
    command
        .add_option("--tie-order", line.options.tie_order,
                    "order of events at the same simulated time: fifo (the default), lifo or random "
                    "(overrides [run] tie_order; a diagnostic)")
        ->type_name("fifo|lifo|random")
        ->check(one_of({"fifo", "lifo", "random"}));
}

}  // namespace

// The options of `cpchsim run`, one statement each: a list, not logic, kept
// whole so that the help's order is the code's.
Action add_run(CLI::App& command) {
    struct Line {
        ScenarioLine scenario;
        cli::RunOptions run;
        // A vector can tell apart what a single string could not: the option takes zero or one
        // value, and both an empty vector and one empty string mean that no FILE was given.
        std::vector<std::string> animate_file;  // given without FILE: none or one empty
        std::vector<std::string> packets_file;
    };
    auto line = std::make_shared<Line>();
    // A shorthand for registering the options only. The action goes through line instead, since
    // that pointer is what keeps the object alive.
    cli::RunOptions& run = line->run;
    command.add_option("SCENARIO", line->scenario.options.scenario,
                       "scenario file (TOML); a study file runs its base scenario");
    add_scenario_options(command, line->scenario);
    command
        .add_option("-o,--out", run.out_dir,
                    "write scalars.csv, statistics.csv, run.json (and vectors.csv, trace.txt, animation.tsv, "
                    "packets.tsv) into DIR")
        ->type_name("DIR");
    command.add_option("--format", run.format, "what is printed: table (the default), csv or json")
        ->type_name("table|csv|json")
        ->check(one_of({"table", "csv", "json"}));
    // Takes any number of names, none included, so every plain word after it is read as a process:
    // in "run --trace cell.toml" the file would become a process name, hence the advice in the
    // help.
    command
        .add_option("--trace", run.trace_processes,
                    "trace the processes named (all when none is named); write the scenario file before it")
        ->expected(0, CLI::detail::expected_max_vector_size)
        ->type_name("[PROCESS...]");
    // One name per use, so a scenario file may follow it, which --trace does not allow.
    command
        .add_option("--trace-inhibit", run.trace_inhibit,
                    "leave this process's state executives out of the trace (repeatable)")
        ->type_name("PROCESS")
        ->allow_extra_args(false);
    command
        .add_option("--trace-file", run.trace_file,
                    "write the trace to FILE (default: trace.txt in --out DIR, else standard error)")
        ->type_name("FILE");
    // With zero or one value, a plain word directly after the option is taken as FILE. A scenario
    // file therefore has to come before it or after another option.
    command
        .add_option("--animate", line->animate_file,
                    "write animation records to FILE (without FILE: animation.tsv in --out DIR)")
        ->expected(0, 1)
        ->type_name("[FILE]");
    command
        .add_option("--packets", line->packets_file,
                    "write the packet record to FILE: every packet's creation, copies, field writes, sends, "
                    "arrivals, list insertions and removals and destruction (without FILE: packets.tsv in "
                    "--out DIR)")
        ->expected(0, 1)
        ->type_name("[FILE]");
    command
        .add_option("--view", run.view_dir,
                    "write the run viewer's page, DIR/index.html: states over time, packet journeys, "
                    "statistics over time and the trace (the run keeps the records it needs)")
        ->type_name("DIR");
    command
        .add_option("--view-window", run.view_window,
                    "with --view: the part of the run the page holds, FROM:TO in simulated seconds "
                    "(default: the whole run, or as much as the page holds)")
        ->type_name("FROM:TO");
    command.add_flag("--vectors", run.vectors,
                     "keep whole time series of the statistics in vectors.csv (needs --out)");
    // Kept as text with no check here, so a malformed size is not noticed by the parse, unlike a
    // wrong --format.
    command
        .add_option("--record-limit", run.record_limit,
                    "the largest trace, animation record or packet record the run writes (bytes, or with K, "
                    "M, G or T after it); a record that would be larger is not written (default 1G)")
        ->type_name("SIZE");
    command.add_flag("-q,--quiet", run.quiet, "no progress line and no messages while running");
    command
        .add_option("--fingerprint", run.fingerprint,
                    "check the run against this fingerprint (as printed: 16 hexadecimal digits); exit "
                    "status 4 when it differs")
        ->type_name("HEX");
    // command is captured by reference and asked for its counts when the action runs; it belongs
    // to the app in main, which is still alive then. line is captured by value to share ownership.
    return [line, &command] {
        // The list of names cannot tell whether --trace was given, since it is empty both without
        // the option and with the option alone. The count can.
        line->run.trace = command.count("--trace") > 0;
        // "--trace" without names gives one empty name: trace everything.
        std::erase(line->run.trace_processes, std::string());
        // Three cases result: without --animate the field stays unset, "--animate" alone gives "",
        // and "--animate a.tsv" gives "a.tsv". The empty string is what asks for the default file
        // in the --out folder.
        if (command.count("--animate") > 0)
            line->run.animate = line->animate_file.empty() ? "" : line->animate_file.front();
        if (command.count("--packets") > 0)
            line->run.packets = line->packets_file.empty() ? "" : line->packets_file.front();
        // The seed must be applied before the next line copies the options into run; set
        // afterwards, it would not reach the command.
        line->scenario.seed.apply(line->scenario.options);
        line->run.scenario = line->scenario.options;
        return cli::run_command(line->run);
    };
}

Action add_check(CLI::App& command) {
    // No wrapper struct is needed as in run: check has no options beyond the shared ones and its
    // file.
    auto line = std::make_shared<ScenarioLine>();
    // Required here, while run may leave it out and use the built-in default.
    command.add_option("SCENARIO", line->options.scenario, "scenario or study file (TOML)")->required();
    add_scenario_options(command, *line);
    return [line] {
        // Parsed here and not while registering, because the text of --seed is only there after
        // the parse.
        line->seed.apply(line->options);
        return cli::check_command(line->options);
    };
}

}  // namespace cpchsim::cli
