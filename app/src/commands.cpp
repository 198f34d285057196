/*
 * Carries out the subcommands that run, check, create and inspect scenarios, refusing bad input
 * with a ScenarioError. load() turns the options into a scenario, a catalog of models and a plan.
 * run_command() makes a simulation from that plan, sends its trace and animation to staged files,
 * and hands the results to finish(), which commits those files and prints. Messages and the
 * progress line share standard error, so console text passes through ConsoleBuffer, which erases
 * the progress line before it writes.
 */
#include "commands.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <streambuf>

#include <fmt/format.h>

#include <cpchsim/host.hpp>

#include "output_files.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "scenario.hpp"
#include "search_paths.hpp"
#include "setting_overrides.hpp"

namespace cpchsim::app {

namespace fs = std::filesystem;

namespace {

// ---- Scenario, models and plan ---------------------------------------------

struct Loaded {
    Scenario scenario;
    std::vector<ModelDirectory> model_dirs;
    Catalog catalog;
    RunPlan plan;
};

Scenario load_scenario(const std::optional<std::string>& file) {
    return file ? read_scenario_file(*file) : default_scenario();
}

// Seed, duration and tie order from the command line are written into the scenario before the plan
// is made from it, while the --set texts are parsed here and passed to make_plan(). All of them
// are parsed before load_models() runs, so a mistyped option is refused without loading a model.
Loaded load(const ScenarioOptions& options) {
    Loaded loaded;
    loaded.scenario = load_scenario(options.scenario);
    if (options.seed) loaded.scenario.run.seed = *options.seed;
    if (options.duration) {
        // The isfinite() test is needed for nan, which is not less than 0.0, as well as for
        // infinity. Zero is accepted.
        if (*options.duration < 0.0 || !std::isfinite(*options.duration))
            throw ScenarioError({"--duration"}, fmt::format("{} is not a duration in simulated seconds",
                                                           *options.duration));
        loaded.scenario.run.duration = *options.duration;
        loaded.scenario.run.duration_where = {"--duration"};
    }
    if (options.tie_order) {
        const auto order = parse_tie_order(*options.tie_order);
        if (!order)
            throw ScenarioError({"--tie-order"}, fmt::format("\"{}\" is not one of fifo, lifo, random",
                                                            *options.tie_order));
        loaded.scenario.run.tie_order = *order;
    }
    std::vector<AttributeOverride> overrides;
    for (const auto& text : options.sets) overrides.push_back(parse_override(text));
    loaded.model_dirs = model_directories(&loaded.scenario);
    loaded.catalog = load_models(loaded.model_dirs);
    loaded.plan = make_plan(loaded.scenario, loaded.catalog, overrides);
    return loaded;
}

// ---- Standard error: messages and the progress line --------------------------

std::string readable_rate(double rate) {
    // 2500000 gives "2.50 M", 1500 gives "1.5 k" and 800 gives "800"; update() puts the unit after
    // it.
    if (rate >= 1e6) return fmt::format("{:.2f} M", rate / 1e6);
    if (rate >= 1e3) return fmt::format("{:.1f} k", rate / 1e3);
    return fmt::format("{:.0f}", rate);
}

// The progress line on a terminal: redrawn in place, erased before any other
// text goes to standard error and at the end.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}

    void update(const Progress& p, std::uint64_t event_limit) {
        // A run shorter than one wall-clock second draws nothing, which avoids a flicker and an
        // estimate made from too little data.
        if (!enabled_ || p.wall_seconds < 1.0) return;
        // The share is taken of the duration when there is one, otherwise of the event limit. With
        // neither it stays 0, and the time left is shown as "--".
        double share = 0.0;
        if (p.duration > 0.0) share = p.sim_time / p.duration;
        else if (event_limit > 0) share = static_cast<double>(p.events) / static_cast<double>(event_limit);
        // A share above 1 would make the remaining time below negative.
        share = std::clamp(share, 0.0, 1.0);
        const double rate = p.wall_seconds > 0.0 ? static_cast<double>(p.events) / p.wall_seconds : 0.0;
        std::string left = "--";
        if (share > 0.0) {
            // Assumes that the rest goes at the average pace so far: 30 s spent on a share of 0.25
            // leave 30 * 0.75 / 0.25 = 90 s, shown as 1:30. Adding 0.5 rounds to the nearest
            // second.
            const auto seconds = static_cast<long>(p.wall_seconds * (1.0 - share) / share + 0.5);
            left = fmt::format("{}:{:02}", seconds / 60, seconds % 60);
        }
        const std::string done = p.duration > 0.0
                                     ? fmt::format("{:.6g} of {:.6g} s simulated", p.sim_time, p.duration)
                                     : fmt::format("{} of {} events", p.events, event_limit);
        // The carriage return and the erase sequence replace the line drawn before. No newline
        // follows, so the cursor stays on this line for the next update() or clear().
        const std::string line = fmt::format("\r\x1b[K{:5.1f}%  {}  {} events/s  {} left", share * 100.0, done,
                                             readable_rate(rate), left);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
    }

    // Writes nothing unless update() has drawn since the last call, so a disabled progress line
    // puts no escape codes into a redirected standard error.
    void clear() {
        if (!shown_) return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
};

// Whole lines to standard error, clearing the progress line first.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(ProgressLine& progress) : progress_(progress) {}
    // A last line without its newline still goes out here, and flush_line() uses progress_ for it,
    // so the ProgressLine must outlive this buffer.
    ~ConsoleBuffer() override { flush_line(); }

protected:
    // The buffer sets no put area, so each character comes here or through xsputn() and waits in
    // line_ until a newline completes the line.
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        line_ += static_cast<char>(c);
        if (c == '\n') flush_line();
        return c;
    }
    // Uses overflow() for each character, so a block holding several lines is still written line
    // by line.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
        return n;
    }
    // An explicit flush of the stream writes even an unfinished line.
    int sync() override {
        flush_line();
        return 0;
    }

private:
    void flush_line() {
        if (line_.empty()) return;
        progress_.clear();
        std::fwrite(line_.data(), 1, line_.size(), stderr);
        std::fflush(stderr);
        line_.clear();
    }

    ProgressLine& progress_;
    std::string line_;
};

// ---- Ending a run -------------------------------------------------------------

struct RunOutputs {
    // The plain pointers are borrowed from run_command(), whose locals must stay alive until
    // finish() returns. The staged files are owned here and removed on destruction unless
    // committed.
    const RunOptions* options = nullptr;
    const RunPlan* plan = nullptr;
    std::string started;
    ProgressLine* progress = nullptr;
    // Stays null in quiet mode.
    std::ostream* console = nullptr;
    std::unique_ptr<StagedFile> trace;
    std::unique_ptr<StagedFile> animation;
};

// Prints and writes the results; returns the exit status.
int finish(RunOutputs& outputs, const RunResults& results) {
    // The progress line is erased and pending console text written first, so that neither gets
    // mixed up with the messages and results below.
    outputs.progress->clear();
    if (outputs.console != nullptr) outputs.console->flush();
    const RunRecord record{outputs.plan, &results, outputs.started, wall_clock_now()};
    // A failure to write files turns 0 into 1 below but does not replace a status that the run
    // itself has already set, such as 2.
    int status = exit_status(results);
    const auto& options = *outputs.options;
    try {
        // The first failure skips the files after it: if the trace cannot be committed, neither
        // the animation nor the result files are put in place. The results are still printed
        // below.
        if (outputs.trace) outputs.trace->commit();
        if (outputs.animation) outputs.animation->commit();
        if (options.out_dir) write_results(*options.out_dir, record, options.vectors);
    } catch (const std::exception& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        if (status == 0) status = 1;
    }
    std::string printed;
    if (options.format == "csv") printed = results_csv(record);
    else if (options.format == "json") printed = run_json(record).dump(2) + "\n";
    else printed = results_table(record);
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    // Asks about the run again instead of testing status, which may be 1 only because a file could
    // not be written.
    if (exit_status(results) != 0) std::cerr << "cpchsim: the run " << ended_text(results) << '\n';
    return status;
}

// An output directory made for a run that then could not be set up is
// taken away again, so a refused scenario leaves nothing behind.
struct OutDirGuard {
    std::optional<fs::path> created;
    // The error code is dropped, so a failed clean-up does not hide the error that led to it.
    void remove() {
        std::error_code ec;
        if (created) fs::remove(*created, ec);  // only when empty
    }
};

// Turns a file that cannot be opened into a ScenarioError, so it is reported as refused input
// rather than as a failed run.
std::unique_ptr<StagedFile> staged(const fs::path& target) {
    try {
        return std::make_unique<StagedFile>(target);
    } catch (const std::exception& error) {
        throw ScenarioError(error.what());
    }
}

std::vector<std::string> traced_names(const RunPlan& plan, const std::vector<std::string>& names,
                                      std::string_view option) {
    try {
        return resolve_process_names(plan, names, option);
    } catch (const ScenarioError& error) {
        // A name ending in .toml suggests that the option took the scenario file as one more
        // process name, so the message then adds the order in which to write them.
        for (const auto& name : names)
            if (name.ends_with(".toml"))
                throw ScenarioError(fmt::format("{} (write the scenario file before {})", error.what(), option));
        throw;
    }
}

}  // namespace

// A problem found before the run starts is thrown as an exception. Once the run has started, its
// outcome is reported through the exit status instead.
int run_command(const RunOptions& options) {
    if (options.format != "table" && options.format != "csv" && options.format != "json")
        throw ScenarioError({"--format"}, fmt::format("\"{}\" is not one of table, csv, json", options.format));
    // Naming a trace file switches tracing on even without --trace.
    const bool tracing = options.trace || options.trace_file.has_value();
    if (!tracing && !options.trace_inhibit.empty())
        throw ScenarioError({"--trace-inhibit"}, "needs --trace or --trace-file");
    const Loaded loaded = load(options.scenario);
    const RunPlan& plan = loaded.plan;

    RunConfig config = run_config(plan);
    config.keep_vectors = options.vectors;
    config.trace.enabled = tracing;
    config.trace.processes = traced_names(plan, options.trace_processes, "--trace");
    config.trace.inhibited = traced_names(plan, options.trace_inhibit, "--trace-inhibit");

    // Everything that can be refused is checked by now; from here on files
    // are made.
    RunOutputs outputs;
    outputs.options = &options;
    outputs.plan = &plan;
    OutDirGuard out_dir_guard;
    if (options.out_dir) {
        std::error_code ec;
        // Remembered only if the directory was absent before, so one that already existed is never
        // taken away.
        if (!fs::exists(*options.out_dir, ec)) out_dir_guard.created = *options.out_dir;
        fs::create_directories(*options.out_dir, ec);
        // Tests the end state rather than the result of the creation: an existing directory
        // passes, while a plain file of that name is refused.
        if (!fs::is_directory(*options.out_dir, ec))
            throw ScenarioError({"--out"}, fmt::format("cannot make the output directory \"{}\"", *options.out_dir));
    }
    // With neither a trace file nor an output directory, the trace itself goes to standard error,
    // and the progress line is switched off.
    const bool trace_to_stderr = tracing && !options.trace_file && !options.out_dir;
    ProgressLine progress(!options.quiet && !trace_to_stderr && isatty(STDERR_FILENO) == 1);
    ConsoleBuffer console_buffer(progress);
    std::ostream console(&console_buffer);
    outputs.progress = &progress;
    // Quiet mode withholds the console from the run's messages only; a trace bound for standard
    // error is still written to it.
    if (!options.quiet) {
        outputs.console = &console;
        config.console = &console;
    }
    const std::uint64_t event_limit = plan.run.event_limit;
    config.progress = [&progress, event_limit](const Progress& p) { progress.update(p, event_limit); };
    // The staged files must go first: their destructors delete the temporary files, and a new
    // output directory can be removed only once it is empty.
    const auto undo_outputs = [&] {
        outputs.trace.reset();
        outputs.animation.reset();
        out_dir_guard.remove();
    };
    // Declared after the catalog, the staged files and the console, so it is destroyed before the
    // things it was given to use.
    std::unique_ptr<Simulation> simulation;
    try {
        if (tracing) {
            if (options.trace_file) outputs.trace = staged(*options.trace_file);
            else if (options.out_dir) outputs.trace = staged(fs::path(*options.out_dir) / "trace.txt");
            config.trace.out = outputs.trace ? &outputs.trace->stream() : &console;
        }
        if (options.animate) {
            outputs.animation = staged(*options.animate);
            config.animation = &outputs.animation->stream();
        }
        // Taken before the simulation is built, so the recorded time span includes its set-up.
        outputs.started = wall_clock_now();
        simulation = std::make_unique<Simulation>(loaded.catalog, config);
        for (auto& process : process_configs(plan)) simulation->add_process(std::move(process));
        for (const auto& c : plan.connections) simulation->connect({c.from, c.out, c.to, c.in});
    } catch (const SetupError& error) {
        // The simulation was given pointers to the staged streams, so it is destroyed before
        // undo_outputs() closes them.
        simulation.reset();
        undo_outputs();
        throw ScenarioError(fmt::format("{}: {}", plan.origin, error.what()));
    } catch (...) {
        simulation.reset();
        undo_outputs();
        throw;
    }

    // A fatal error report ends the program from inside the run: write what
    // was gathered, then leave with status 2.
    set_end_program_handler([&outputs](const RunResults& partial) {
        try {
            RunResults results = partial;
            // A run broken off here has not ended normally, so the two ends that would give exit
            // status 0 are changed to Error.
            if (results.end == RunEnd::Completed || results.end == RunEnd::EventLimit) results.end = RunEnd::Error;
            if (results.end_reason.empty()) results.end_reason = {"the program was ended by a fatal error report"};
            finish(outputs, results);
        } catch (...) {
            std::fputs("cpchsim: the results could not be written\n", stderr);
        }
        std::fflush(nullptr);
        // std::exit() does not destroy the locals of run_command(), so the staged files rely on
        // finish() having committed them. The status that finish() returns is ignored in favour of
        // 2.
        std::exit(2);
    });
    const RunResults* results = nullptr;
    try {
        results = &simulation->run();
    } catch (const std::exception& error) {
        // The handler refers to outputs, a local of this function, so it is removed on both ways
        // out of the run before that reference can dangle.
        set_end_program_handler(nullptr);
        progress.clear();
        std::cerr << "cpchsim: the run failed: " << error.what() << '\n';
        // finish() is not called, so the staged trace and animation stay uncommitted and are
        // removed on return, and no results are printed.
        return 2;
    }
    set_end_program_handler(nullptr);
    return finish(outputs, *results);
}

// Uses the same load() as a run but builds no simulation. An invalid scenario throws before
// anything is printed.
int check_command(const ScenarioOptions& options) {
    const Loaded loaded = load(options);
    std::cout << plan_text(loaded.plan);
    std::cout << "models from\n";
    for (const auto& dir : loaded.model_dirs) std::cout << "    " << dir.path.string() << "  (" << dir.origin << ")\n";
    std::cout << "ok: the scenario is valid\n";
    return 0;
}

int init_command(const std::optional<std::string>& file, bool force) {
    if (!file) {
        std::cout << default_scenario_text();
        return 0;
    }
    std::error_code ec;
    // If the check itself fails, exists() returns false and the write below reports the problem.
    if (fs::exists(*file, ec) && !force)
        throw ScenarioError({*file}, "already exists; use --force to overwrite it");
    try {
        write_file_atomically(*file, default_scenario_text());
    } catch (const std::exception& error) {
        throw ScenarioError(error.what());
    }
    std::cout << "wrote " << *file << "; run it with: cpchsim run " << *file << '\n';
    return 0;
}

int models_command(const std::optional<std::string>& scenario_file) {
    std::optional<Scenario> scenario;
    if (scenario_file) scenario = read_scenario_file(*scenario_file);
    // Without a scenario file a null pointer is passed, not the default scenario that
    // load_scenario() would supply.
    const auto dirs = model_directories(scenario ? &*scenario : nullptr);
    const Catalog catalog = load_models(dirs);
    std::vector<std::string> names;
    for (const auto& dir : dirs) names.push_back(fmt::format("{}  ({})", dir.path.string(), dir.origin));
    std::cout << models_text(catalog, names);
    return 0;
}

// Only the path of a readable file goes to standard output, with status 0. The other outcomes are
// explained on standard error with status 1, so a script can capture the output as it is.
int find_file_command(const std::string& name, const std::optional<std::string>& scenario_file) {
    const Scenario scenario = load_scenario(scenario_file);
    const DataFileSearch search = find_data_file(name, scenario.run.data_dirs);
    if (search.found && search.readable) {
        std::cout << search.found->string() << '\n';
        return 0;
    }
    if (search.found) {
        std::cerr << "cpchsim: " << search.found->string() << " is found but cannot be read (permission denied?)\n";
        return 1;
    }
    if (fs::path(name).is_absolute()) {
        std::cerr << "cpchsim: " << name << ": no such file (an absolute name is used as it is)\n";
        return 1;
    }
    std::cerr << fmt::format("cpchsim: \"{}\" is not in any data directory of {}. Searched, in order:\n", name,
                             scenario.origin);
    for (const auto& dir : search.searched) std::cerr << "    " << dir.string() << '\n';
    std::cerr << "Add the file's directory to data_dirs in the [run] table of the scenario.\n";
    return 1;
}

}  // namespace cpchsim::app
