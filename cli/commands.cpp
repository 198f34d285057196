/*
 * Carries out the commands that run a scenario, check it, write the default one, list the models
 * and find a data file, and turns some option texts into numbers. Running and checking both go
 * through load, which reads the scenario, applies the options given on the command line and builds
 * the plan. A run then passes its options and outputs through checks before anything is written,
 * set_up opens the outputs and builds the simulation, and finish puts the files in place and
 * prints the results. RunSession holds what these steps share, and the plan and options it refers
 * to must outlive it. A refusal is thrown as OptionError or ScenarioError, while files that fail
 * after the run are collected in the record and the rest is still written.
 */
#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <streambuf>

#include <fmt/format.h>

#include <cpchsim/host.hpp>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/run_output/failure_text.hpp>
#include <cpchsim/run_output/listings.hpp>
#include <cpchsim/run_output/output_files.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/run_output/stop_signals.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/search_paths.hpp>
#include <cpchsim/scenario/setting_overrides.hpp>
#include <cpchsim/study/study.hpp>
#include <cpchsim/viewer/view_files.hpp>
#include "console.hpp"

namespace cpchsim::cli {

// The command is the top of the house: it speaks every lower layer's words.
using namespace cpchsim::conventions;
using namespace cpchsim::run_output;
using namespace cpchsim::scenario;

namespace fs = std::filesystem;

namespace {

// ---- Scenario, models and plan ---------------------------------------------

struct Loaded {
    Scenario scenario;
    std::vector<ModelDirectory> model_dirs;
    Catalog catalog;
    RunPlan plan;
};

// Without a file name the built-in default scenario is used, so load and find_file_command work
// with no scenario given.
Scenario load_scenario(const std::optional<std::string>& file) {
    return file ? read_scenario_file(*file) : default_scenario();
}

// The order matters: seed, duration and tie order are changed in the scenario itself and so must
// be set before make_plan reads it, while the --sets texts are parsed here and handed to make_plan
// as overrides. The model directories depend on the scenario, and the catalog on those
// directories.
Loaded load(const ScenarioOptions& options) {
    Loaded loaded;
    loaded.scenario = load_scenario(options.scenario);
    if (options.seed) loaded.scenario.run.seed = *options.seed;
    if (options.duration) {
        // NaN compares false with 0.0, so isfinite is what refuses it, along with infinity. A
        // duration of 0 is accepted.
        if (*options.duration < 0.0 || !std::isfinite(*options.duration))
            throw conventions::OptionError(
                "--duration", fmt::format("{} is not a duration in simulated seconds", *options.duration));
        loaded.scenario.run.duration = *options.duration;
        // The place recorded with the duration becomes the option, since the value no longer comes
        // from where the scenario gave it.
        loaded.scenario.run.duration_where = {"--duration"};
    }
    if (options.tie_order) {
        const auto order = parse_tie_order(*options.tie_order);
        if (!order)
            throw conventions::OptionError(
                "--tie-order", fmt::format("\"{}\" is not one of fifo, lifo, random", *options.tie_order));
        loaded.scenario.run.tie_order = *order;
    }
    std::vector<AttributeOverride> overrides;
    for (const auto& text : options.sets) overrides.push_back(parse_override(text));
    loaded.model_dirs = model_directories(&loaded.scenario);
    loaded.catalog = load_models(loaded.model_dirs);
    loaded.plan = make_plan(loaded.scenario, loaded.catalog, overrides);
    return loaded;
}

void print_plan_warnings(const RunPlan& plan) {
    for (const std::string& warning : plan_warnings(plan))
        std::cerr << "cpchsim: warning: " << warning << '\n';
}

// A trace file alone turns tracing on; --trace need not be given with it.
bool tracing(const RunOptions& options) { return options.trace || options.trace_file.has_value(); }
// True when trace.txt belongs to the result set. A --trace-file takes the trace out of the set
// even when --out is given, and it is then committed on its own.
bool trace_in_out_dir(const RunOptions& options) {
    return tracing(options) && !options.trace_file && options.out_dir;
}

// Where --animate or --packets writes: its own file, or NAME in --out DIR
// when no file is given (none when the option is not given).
std::optional<fs::path> record_file(const std::optional<std::string>& option, std::string_view name,
                                    const RunOptions& options) {
    // The option has three states: not given (no record), given with an empty text (NAME in the
    // output directory) and given with a file. With --out res and an empty --animate the result is
    // res/animation.tsv. The empty case reads out_dir unchecked, so check_run_options must have
    // refused it without --out, or with_view_records must have filled out_dir in.
    if (!option) return std::nullopt;
    if (!option->empty()) return fs::path(*option);
    return fs::path(*options.out_dir) / name;
}
bool record_in_out_dir(const std::optional<std::string>& option) { return option && option->empty(); }

// An output directory made for a run that then could not be set up is
// taken away again, so a refused scenario leaves nothing behind.
struct OutDirGuard {
    // Set by make_out_dir only when the directory was not there before, so one that already
    // existed is never taken away.
    std::optional<fs::path> created;
    void remove() {
        std::error_code ec;
        if (created) fs::remove(*created, ec);  // only when empty
    }
};

// A target that cannot be opened is found during set-up, so the output error is passed on as a
// refused scenario and not as a result that failed to be written.
std::unique_ptr<StagedFile> staged(const fs::path& target, std::uint64_t limit) {
    try {
        return std::make_unique<StagedFile>(target, limit);
    } catch (const OutputError& error) {
        throw ScenarioError(error.what());
    }
}

std::vector<std::string> traced_names(const RunPlan& plan, const std::vector<std::string>& names,
                                      std::string_view option) {
    try {
        return resolve_process_names(plan, names, option);
    } catch (const ScenarioError& error) {
        // These options take a list of names, so in "--trace my.toml" the scenario file is taken
        // as a process name. When resolving fails and a name ends in .toml, the message gets a
        // hint about the order; otherwise the error goes on unchanged.
        for (const auto& name : names)
            if (name.ends_with(".toml"))
                throw ScenarioError(
                    fmt::format("{} (write the scenario file before {})", error.what(), option));
        throw;
    }
}

// ---- Outputs checked before the run -------------------------------------------

struct NamedPath {
    std::string what;  // "--trace-file", "the scenario file", ...
    std::filesystem::path path;
    // Result files may replace files of a data directory, but not the scenario or a model file;
    // check_outputs tests this flag together with data_file.
    bool result_file = false;  // an output: one of the set in --out DIR
    bool data_file = false;    // an input: a file of a data directory
};

bool same_file(const fs::path& a, const fs::path& b) {
    // equivalent sees through links and different spellings, but it needs existing files and gives
    // false on an error. An output often does not exist yet, so the second test compares the
    // resolved paths: "a.txt" and "sub/../a.txt" come out the same.
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(fs::absolute(a, ec), ec) == fs::weakly_canonical(fs::absolute(b, ec), ec);
}

// Lists what this run will write, by the same choices as set_up and write_out_dir. A new output
// has to be added here too, or check_outputs will not protect the inputs from it. The vectors
// option must already include the scenario's own wish, which run_command sees to.
std::vector<NamedPath> output_files(const RunOptions& options) {
    std::vector<NamedPath> outputs;
    if (options.trace_file) outputs.push_back({"--trace-file", *options.trace_file});
    if (options.animate && !options.animate->empty()) outputs.push_back({"--animate", *options.animate});
    if (options.packets && !options.packets->empty()) outputs.push_back({"--packets", *options.packets});
    if (options.out_dir)
        for (const auto name : result_file_names) {
            // These names of the set are optional; each is listed only when this run writes it
            // into the directory. A record with a file of its own was listed above under its own
            // option.
            if (name == "vectors.csv" && !options.vectors) continue;
            if (name == "trace.txt" && !trace_in_out_dir(options)) continue;
            if (name == "animation.tsv" && !record_in_out_dir(options.animate)) continue;
            if (name == "packets.tsv" && !record_in_out_dir(options.packets)) continue;
            outputs.push_back({"--out", fs::path(*options.out_dir) / name, true});
        }
    return outputs;
}

// What the run reads: the scenario, the model files, and the files already in
// the data directories the scenario names (a data file is named by a text
// inside a model, so any of them may be read).
std::vector<NamedPath> input_files(const Loaded& loaded) {
    std::vector<NamedPath> inputs;
    if (loaded.plan.file) inputs.push_back({"the scenario file", *loaded.plan.file});
    for (const auto& model : loaded.catalog.models) {
        if (!model.description_file.empty())
            inputs.push_back({"a model description", model.description_file});
        if (!model.module.empty()) inputs.push_back({"a model module", model.module});
    }
    const RunSettings& run = loaded.plan.run;
    for (std::size_t i = 0; i < run.data_dirs.size(); ++i) {
        if (i >= run.data_dirs_where.size() || run.data_dirs_where[i].line == 0) continue;  // the default
        const std::string what =
            fmt::format("a file of the data directory given at {}", to_string(run.data_dirs_where[i]));
        std::error_code ec;
        // Only the files directly in the directory are listed, not those in its subdirectories. A
        // directory that cannot be read adds nothing and raises no error here.
        for (fs::directory_iterator it(run.data_dirs[i], ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) inputs.push_back({what, it->path(), false, true});
    }
    return inputs;
}

// Refuses, before anything is written, an output that would overwrite what
// the run reads or another output, and a trace or animation file that is a
// directory. The names of a result set are the command's own, also in a data
// directory.
// A record's own FILE (which may stand where a scenario was meant:
// "--packets my.toml") replaces only a record of its kind.
void refuse_overwriting_other_files(const std::optional<std::string>& file, std::string_view option,
                                    std::string_view header) {
    // A file that cannot be opened for reading passes, which lets a new name through. An existing
    // file passes only if its first line is exactly the header of this kind of record, so an empty
    // file is refused as well.
    if (!file || file->empty()) return;
    std::ifstream in(*file, std::ios::binary);
    std::string first;
    if (!in || (std::getline(in, first) && first == header)) return;
    throw conventions::OptionError(
        option, fmt::format("\"{}\" exists and is not a record this option wrote; name another file (and "
                            "write the scenario file before {})",
                            *file, option));
}

// Runs after the plan is built, since the inputs come from the plan and the catalog, and before
// run_session creates anything. The first conflict found is thrown, so one message is given even
// if several outputs are wrong.
void check_outputs(const RunOptions& options, const Loaded& loaded) {
    const auto outputs = output_files(options);
    std::error_code ec;
    for (const auto& output : outputs)
        if (!output.result_file && fs::is_directory(output.path, ec))
            throw ScenarioError({output.what},
                                fmt::format("\"{}\" is a directory; name a file", output.path.string()));
    for (const auto& input : input_files(loaded))
        for (const auto& output : outputs)
            if (!(output.result_file && input.data_file) && same_file(output.path, input.path))
                throw ScenarioError({output.what}, fmt::format("\"{}\" is {}, which the run reads; write to "
                                                               "another file",
                                                               output.path.string(), input.what));
    // Each pair is compared once and the later output is blamed: with --trace-file x --animate x
    // the error belongs to --animate and says that x is also written by --trace-file.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (same_file(outputs[i].path, outputs[j].path))
                throw ScenarioError(
                    {outputs[j].what},
                    fmt::format("\"{}\" is also written by {}", outputs[j].path.string(), outputs[i].what));
    // Only the two record options have this check. An existing --trace-file is replaced whatever
    // it holds, provided it passed the tests above.
    refuse_overwriting_other_files(options.animate, "--animate", animation_record_header);
    refuse_overwriting_other_files(options.packets, "--packets", packet_record_header);
}

// ---- Studies ----------------------------------------------------------------

// The points of a study, one line each with its values, and its replications.
std::string study_points_text(const study::StudyDescription& study) {
    std::string text = fmt::format("study  ({} points, ", study.points.size());
    // With a precision target the number of replications is a range from min to max; otherwise it
    // is fixed and the seed is shown beside it.
    text += study.precision ? fmt::format("{} to {} replications each by precision)\n", study.precision->min,
                                          study.precision->max)
                            : fmt::format("{} replications each, seed {})\n", study.replications, study.seed);
    for (std::size_t p = 0; p < study.points.size(); ++p) {
        std::string values;
        // The values of a point stand in the order of the study's keys, so both are read with the
        // same index. Two keys a and b give a line such as "point 1  a = 2, b = 3", with points
        // counted from 1.
        for (std::size_t k = 0; k < study.keys.size(); ++k)
            values += fmt::format("{}{} = {}", k ? ", " : "", study.keys[k].text,
                                  study::value_text(study.points[p].values[k]));
        text += fmt::format("    point {}  {}\n", p + 1, values);
    }
    for (const auto& computed : study.computed)
        text += fmt::format("    computed: {} = {}\n", study.keys[computed.key].text, computed.expression);
    return text;
}

// ---- Running ----------------------------------------------------------------

// Everything a run writes to, made before it starts and closed after it.
struct RunSession {
    // The order of the members is part of the design. The console buffer is built on the progress
    // line and the console stream on that buffer, so they must be declared in this order. Members
    // are destroyed in reverse, so the simulation goes before the files and streams it writes to.
    const RunOptions& options;
    const RunPlan& plan;
    // set_up stores addresses of this session's streams and of its progress line in here, so the
    // session must stay where it was made.
    RunConfig config;
    ProgressLine progress;
    ConsoleBuffer console_buffer;
    std::ostream console;
    std::uint64_t record_limit = default_record_limit;  // of each trace and record
    // The trace when it goes to standard error, bounded as a trace file is.
    std::unique_ptr<LimitedBuffer> console_trace_buffer;
    // Writes through console_trace_buffer, so it is declared after it and destroyed before it.
    std::unique_ptr<std::ostream> console_trace;
    OutDirGuard out_dir_guard;
    std::unique_ptr<StagedFile> trace;
    std::unique_ptr<StagedFile> animation;
    std::unique_ptr<StagedFile> packets;
    std::unique_ptr<Simulation> simulation;
    std::string started;

    // The progress line is built even when it is not shown, because the console buffer needs it.
    RunSession(const RunOptions& run_options, const RunPlan& run_plan, bool progress_shown)
        : options(run_options),
          plan(run_plan),
          progress(progress_shown),
          console_buffer(progress),
          console(&console_buffer) {}
};

// Looks only at the options, so a wrong combination is refused before the scenario is read.
// run_command calls it on the options as given, before --view fills in records and a directory.
// Later code relies on it: record_file reads out_dir without a test.
void check_run_options(const RunOptions& options) {
    if (options.format != "table" && options.format != "csv" && options.format != "json")
        throw conventions::OptionError("--format",
                                       fmt::format("\"{}\" is not one of table, csv, json", options.format));
    if (!tracing(options) && !options.trace_inhibit.empty())
        throw conventions::OptionError("--trace-inhibit", "needs --trace or --trace-file");
    if (record_in_out_dir(options.animate) && !options.out_dir)
        throw conventions::OptionError("--animate",
                                       "give a FILE, or --out DIR to write animation.tsv into DIR");
    if (record_in_out_dir(options.packets) && !options.out_dir)
        throw conventions::OptionError("--packets",
                                       "give a FILE, or --out DIR to write packets.tsv into DIR");
    if (options.vectors && !options.out_dir)
        throw conventions::OptionError("--vectors",
                                       "vectors.csv is written into the result folder; add --out DIR");
}

RunConfig configure_run(const RunOptions& options, const RunPlan& plan) {
    RunConfig config = run_config(plan);
    config.keep_vectors = options.vectors;
    config.trace.enabled = tracing(options);
    // An unknown process name throws here, before set_up has made a directory or a file.
    config.trace.processes = traced_names(plan, options.trace_processes, "--trace");
    config.trace.inhibited = traced_names(plan, options.trace_inhibit, "--trace-inhibit");
    return config;
}

void make_out_dir(RunSession& session) {
    const auto& dir = *session.options.out_dir;
    std::error_code ec;
    // Noted before the directory is made, so that discard_outputs can take it away if a later step
    // of the set-up fails.
    if (!fs::exists(dir, ec)) session.out_dir_guard.created = dir;
    fs::create_directories(dir, ec);
    // create_directories returns false for a directory that is already there, so its return value
    // cannot tell success. Asking whether a directory now stands there also catches a plain file
    // of that name.
    if (!fs::is_directory(dir, ec))
        throw conventions::OptionError("--out", fmt::format("cannot make the output directory \"{}\"{}", dir,
                                                            ec ? ": " + ec.message() : std::string()));
}

// Opens the output streams and builds the simulation; what can be refused has
// been refused by now, and a set-up that fails takes its files away again.
// A run that could not be set up leaves nothing: its simulation, staged
// trace and animation files, and the result folder it made.
void discard_outputs(RunSession& session) {
    // The simulation goes first because it holds streams of the files below. The directory goes
    // last because it can be removed only once it is empty.
    session.simulation.reset();
    session.trace.reset();
    session.animation.reset();
    session.packets.reset();
    session.out_dir_guard.remove();
}

// Fills the session's config step by step and then builds the simulation from it, so every stream
// must be in place before that point. The size limit is parsed before the try block, when there is
// nothing yet to take away.
void set_up(RunSession& session, const Catalog& catalog) {
    const RunOptions& options = session.options;
    RunConfig& config = session.config;
    if (!options.quiet) config.console = &session.console;
    const std::uint64_t event_limit = session.plan.run.event_limit;
    // The callback refers to the session's progress line and is kept in the config, while the
    // event limit is copied into it.
    config.progress = [&progress = session.progress, event_limit](const Progress& p) {
        progress.update(p, event_limit);
    };
    session.record_limit =
        options.record_limit ? parse_size(*options.record_limit, "--record-limit") : default_record_limit;
    const std::uint64_t limit = session.record_limit;
    try {
        if (options.out_dir) make_out_dir(session);
        // The trace goes to its own file if one is named, else to trace.txt in the output
        // directory, else to standard error. The last goes through the console buffer, so that it
        // shares the terminal with the model's messages and the progress line.
        if (config.trace.enabled) {
            if (options.trace_file)
                session.trace = staged(*options.trace_file, limit);
            else if (options.out_dir)
                session.trace = staged(fs::path(*options.out_dir) / "trace.txt", limit);
            if (!session.trace) {
                session.console_trace_buffer = std::make_unique<LimitedBuffer>(session.console_buffer, limit);
                session.console_trace = std::make_unique<std::ostream>(session.console_trace_buffer.get());
            }
            config.trace.out = session.trace ? &session.trace->stream() : session.console_trace.get();
        }
        if (const auto file = record_file(options.animate, "animation.tsv", options)) {
            session.animation = staged(*file, limit);
            config.animation = &session.animation->stream();
        }
        if (const auto file = record_file(options.packets, "packets.tsv", options)) {
            session.packets = staged(*file, limit);
            config.packets = &session.packets->stream();
        }
        // Taken before the simulation is built, so the recorded start includes the time the set-up
        // of the models takes.
        session.started = wall_clock_now();
        session.simulation = std::make_unique<Simulation>(catalog, config);
        add_plan(*session.simulation, session.plan);
    } catch (const SetupError& error) {
        discard_outputs(session);
        throw ScenarioError(fmt::format("{}: {}", session.plan.origin, error.what()));
    } catch (...) {
        discard_outputs(session);
        throw;
    }
}

// A trace, animation or packet file of its own is put in place apart from the
// result set; one that fails is reported and the others are still written.
void commit_alone(std::unique_ptr<StagedFile>& file, std::vector<std::string>& failures) {
    if (!file) return;
    try {
        // The file is reset below whether or not this succeeds. write_out_dir then finds an empty
        // pointer and does not put the same record into the result set as well.
        file->commit();
    } catch (const OutputError& error) {
        failures.push_back(error.what());
    }
    file.reset();
}

// A record of the set written during the run, made ready to be put in
// place; one that cannot be written is left out (a set without it rather
// than none).
void finish_streamed(std::unique_ptr<StagedFile>& file, std::vector<StagedFile*>& streamed,
                     FinishedRun& record) {
    if (!file) return;
    try {
        file->finish();
        // The list only borrows the pointer; the session keeps the file until write_result_set has
        // returned.
        streamed.push_back(file.get());
    } catch (const OutputError& error) {
        record.write_failures.push_back(error.what());
        file.reset();
    }
}

// Puts the result set in place. Records written during the run are finished first, so that those
// which failed are already left out, and noted in the record, when run_json describes the run.
void write_out_dir(RunSession& session, FinishedRun& record) {
    const RunResults& results = *record.results;
    const fs::path dir = *session.options.out_dir;
    std::vector<StagedFile*> streamed;
    finish_streamed(session.trace, streamed, record);
    finish_streamed(session.animation, streamed, record);
    finish_streamed(session.packets, streamed, record);
    std::vector<ResultFile> files{{"scalars.csv", scalars_csv(results)},
                                  {"statistics.csv", statistics_csv(results)}};
    if (session.options.vectors) files.push_back({"vectors.csv", vectors_csv(results)});
    try {
        // The description of the run lists the files of the set, so it cannot be made beforehand.
        // write_result_set calls back with the entries, which are stored in the record before
        // run_json turns it into text.
        const ResultSetReport report =
            write_result_set(dir, files, streamed, [&record](const std::vector<FileEntry>& entries) {
                record.files = entries;
                return run_json(record).dump(2) + "\n";
            });
        if (!session.options.quiet)
            for (const auto& name : report.removed)
                std::cerr << fmt::format(
                    "cpchsim: removed {} of an earlier run (this run does not write it)\n",
                    (dir / name).string());
    } catch (const OutputError& error) {
        record.write_failures.push_back(error.what());
        std::error_code ec;
        // The commit record marks a complete set. If one is there after the failure, it belongs to
        // an earlier run, and the message says that this set still stands.
        const bool earlier_set = fs::exists(dir / commit_record_name, ec);
        record.write_failures.back() +=
            earlier_set
                ? fmt::format(" (the result set of an earlier run in {} is left as it was)", dir.string())
                : fmt::format(" (no result set in {})", dir.string());
    }
    // The borrowed pointers in the list are no longer used after this point, so the files can be
    // let go.
    session.trace.reset();
    session.animation.reset();
    session.packets.reset();
}

// Prints and writes the results; returns the exit status.
int finish(RunSession& session, const RunResults& results, int stop_signal) {
    // The progress line is cleared and the models' output flushed first, so that messages and
    // results do not run into them.
    session.progress.clear();
    session.console.flush();
    const auto& options = session.options;
    FinishedRun record;
    record.plan = &session.plan;
    record.results = &results;
    record.started = session.started;
    record.finished = wall_clock_now();
    // A signal that came too late to interrupt the run is not recorded, so the run still counts by
    // how it really ended.
    if (results.end == RunEnd::Interrupted) record.stop_signal = stop_signal;
    // run_command has already parsed this text once, so a bad one was refused before the run and
    // does not throw here, after the work is done.
    if (options.fingerprint) record.expected_fingerprint = parse_fingerprint(*options.fingerprint);
    // Files with a place of their own are committed before the result set. This order is needed
    // because write_out_dir takes whatever the session still holds into the set.
    if (!trace_in_out_dir(options)) commit_alone(session.trace, record.write_failures);
    if (!record_in_out_dir(options.animate)) commit_alone(session.animation, record.write_failures);
    if (!record_in_out_dir(options.packets)) commit_alone(session.packets, record.write_failures);
    if (options.out_dir) write_out_dir(session, record);
    // The trace file's limit applies to standard error too. Reaching it does not stop the run, but
    // it is reported as a write failure so that a cut trace is not taken for a whole one.
    if (session.console_trace_buffer && session.console_trace_buffer->over_limit())
        record.write_failures.push_back(
            fmt::format("the trace on standard error stopped at its limit of {} (--record-limit SIZE raises "
                        "it); what came after is not shown",
                        size_text(session.record_limit)));
    for (const auto& failure : record.write_failures) std::cerr << "cpchsim: " << failure << '\n';

    std::string printed;
    if (options.format == "csv")
        printed = results_csv(record);
    else if (options.format == "json")
        printed = run_json(record).dump(2) + "\n";
    else
        printed = results_table(record);
    // The results go to standard output and the messages to standard error, so csv or json can be
    // piped on its own.
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    if (results.end != RunEnd::Completed && results.end != RunEnd::EventLimit)
        std::cerr << "cpchsim: the run " << ended_text(results, record.stop_signal) << '\n';
    else if (completed_with_model_errors(results))
        std::cerr << "cpchsim: the run " << ended_text(results) << "; its results are not to be trusted\n";
    // A mismatch is told with the seed, the events and the end time, which help to see where two
    // runs differ. The results are still printed and written; the status comes from the record as
    // a whole.
    if (record.expected_fingerprint && *record.expected_fingerprint != results.fingerprint)
        std::cerr << fmt::format(
            "cpchsim: the run's fingerprint is {}, not {} as expected (seed {}, {} events, "
            "{} s simulated)\n",
            fingerprint_text(results.fingerprint), fingerprint_text(*record.expected_fingerprint),
            results.seed, results.events, format_number(results.end_time));
    return exit_status(record);
}

int run_session(const RunOptions& options, const Loaded& loaded) {
    // The progress line is shown only on a terminal, and not while the trace goes to standard
    // error, where it would be mixed with the trace lines.
    const bool trace_to_stderr = tracing(options) && !options.trace_file && !options.out_dir;
    RunSession session(options, loaded.plan,
                       !options.quiet && !trace_to_stderr && isatty(STDERR_FILENO) == 1);
    session.config = configure_run(options, loaded.plan);
    // Declared after the session and so destroyed before it, which keeps the signal handling from
    // outliving the simulation it may point to.
    StopOnSignals stop;  // from before the output directory is made: a signal after that gives results
    set_up(session, loaded.catalog);

    const RunResults* results = nullptr;
    try {
        const EndProgramDuringRun end_program;
        // The simulation is attached only while it runs, and it is detached on both ways out, so a
        // later signal does not reach a simulation that is finished or gone.
        stop.attach(session.simulation.get());
        results = &session.simulation->run();
        stop.attach(nullptr);
    } catch (const std::exception& error) {
        stop.attach(nullptr);
        session.progress.clear();
        std::cerr << "cpchsim: the run failed: " << failure_text(error) << '\n';
        return exit_statuses::ended;
    }
    return finish(session, *results, stop.signal());
}

}  // namespace

std::uint64_t parse_fingerprint(std::string_view text) {
    std::string_view digits = text;
    // from_chars does not accept a 0x prefix, so it is taken off by hand: "0x1F" and "1f" both
    // give 31. "0x" alone leaves no digits and is refused, and so are more than 16 digits, even
    // with leading zeros.
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || digits.size() > 16 || error != std::errc{} || end != digits.data() + digits.size())
        throw conventions::OptionError(
            "--fingerprint", fmt::format("\"{}\" is not a fingerprint: up to 16 hexadecimal digits", text));
    return value;
}

std::uint64_t parse_size(std::string_view text, std::string_view option) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // What follows the digits is taken as the unit. It must be exactly one of the letters below or
    // nothing, so "512MB" is refused. K may also be written small, the others may not.
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M")
        shift = 20;
    else if (unit == "G")
        shift = 30;
    else if (unit == "T")
        shift = 40;
    else if (!unit.empty())
        shift = -1;
    // The tests stand in this order because an unknown unit gives shift -1, which must be caught
    // before it is used to shift. The last test keeps the result below 2^63: for T the shift is
    // 40, so 8388607T passes and 8388608T, which is 2^63, does not. 512M gives 512 << 20 =
    // 536870912.
    if (error != std::errc{} || shift < 0 || value == 0 || text.empty() ||
        !std::isdigit(static_cast<unsigned char>(text.front())) || (value >> (63 - shift)) != 0)
        throw ScenarioError({std::string(option)},
                            fmt::format("\"{}\" is not a size: a whole number of bytes above 0, or one with "
                                        "K, M, G or T after it (512M)",
                                        text));
    return value << shift;
}

std::uint64_t parse_seed(std::string_view text) {
    // Seeds are held unsigned but limited to the signed range, so the largest is
    // 9223372036854775807.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t seed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    const bool whole = !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) &&
                       end == text.data() + text.size();
    // This test comes first so that a number too large gets its own message, whether it overflows
    // 64 bits or is only above the limit, as 9223372036854775808 is. Texts such as "-1", "12x" or
    // an empty one fall to the test below.
    if (error == std::errc::result_out_of_range || (whole && error == std::errc{} && seed > largest))
        throw conventions::OptionError("--seed",
                                       fmt::format("{} is beyond the largest seed, {}", text, largest));
    if (!whole || error != std::errc{})
        throw conventions::OptionError(
            "--seed",
            fmt::format("\"{}\" is not a seed: a seed is a whole number in 0 .. {}", text, largest));
    return seed;
}

// --view DIR: the run keeps every record the page is made from (the trace of
// every process unless --trace names some, the animation and packet records,
// the statistics' vectors), in --out DIR or, without it, in a result folder
// of its own beside the page's folder that is taken away after the page is
// made.
RunOptions with_view_records(RunOptions options) {
    if (!tracing(options)) options.trace = true;
    if (!options.animate) options.animate = "";
    if (!options.packets) options.packets = "";
    options.vectors = true;
    if (!options.out_dir) options.out_dir = viewer::records_folder_for(*options.view_dir).string();
    return options;
}

// The names must match those set_up and write_out_dir use. The options must have gone through
// with_view_records, since out_dir and both records are read here without a test.
viewer::RecordFiles view_records(const RunOptions& options) {
    const fs::path out = *options.out_dir;
    viewer::RecordFiles files;
    files.run_json = out / commit_record_name;
    files.trace = options.trace_file ? fs::path(*options.trace_file) : out / "trace.txt";
    files.animation = *record_file(options.animate, "animation.tsv", options);
    files.packets = *record_file(options.packets, "packets.tsv", options);
    files.vectors = out / "vectors.csv";
    return files;
}

// Makes the page after the run; a page that cannot be made is a file not
// written (status 3).
int write_run_view(const RunOptions& options, const viewer::TimeWindow& window, int status) {
    try {
        const viewer::ViewReport report =
            viewer::write_view(*options.view_dir, view_records(options), window);
        // The summary goes to standard error, because standard output already carries the results
        // of the run.
        if (!options.quiet) std::cerr << "cpchsim: " << report.summary << '\n';
        return status;
    } catch (const viewer::ViewError& error) {
        std::cerr << "cpchsim: the view was not written: " << error.what() << '\n';
        return exit_statuses::results_not_written;
    }
}

// Refuses what it can before the run, as a run may take long: the fingerprint, the view folder and
// the time window are parsed or checked first, although they are used only at the end.
int run_command(const RunOptions& given) {
    check_run_options(given);
    if (given.fingerprint) parse_fingerprint(*given.fingerprint);
    RunOptions options = given;
    viewer::TimeWindow window;
    bool records_of_own = false;
    if (given.view_dir) {
        try {
            viewer::check_view_folder(*given.view_dir);
        } catch (const viewer::ViewError& error) {
            throw conventions::OptionError("--view", error.what());
        }
        try {
            if (given.view_window) window = viewer::parse_time_window(*given.view_window);
        } catch (const viewer::ViewError& error) {
            throw conventions::OptionError("--view-window", error.what());
        }
        options = with_view_records(given);
        // Asked of the options as given, because the filled-in ones always have a directory. Only
        // a folder made for the page may be removed below, never one named with --out.
        records_of_own = !given.out_dir;
    } else if (given.view_window) {
        throw conventions::OptionError("--view-window", "needs --view DIR");
    }
    const Loaded loaded = load(options.scenario);
    if (!options.quiet) print_plan_warnings(loaded.plan);
    // The scenario can ask for vectors as well. This must come before check_outputs, which lists
    // vectors.csv only when the option is set. Without --out such a wish is not refused, unlike
    // --vectors on the command line.
    options.vectors = options.vectors || loaded.plan.run.vectors;
    if (loaded.scenario.has_study && !options.quiet)
        std::cerr << fmt::format(
            "cpchsim: {} is a study file: this runs its base scenario, without the values of [study] "
            "(\"cpchsim study {}\" runs the study)\n",
            loaded.scenario.origin, loaded.scenario.origin);
    check_outputs(options, loaded);
    int status = run_session(options, loaded);
    if (options.view_dir) {
        status = write_run_view(options, window, status);
        std::error_code ec;
        // Done after the page is made, since write_view reads the records from this folder.
        if (records_of_own) fs::remove_all(*options.out_dir, ec);
    }
    // A status above 128 stands for 128 plus a signal number, so 130 ends the command by signal 2.
    // It comes last because the page and the clean-up must be done by then.
    if (status > 128) end_by_signal(status - 128);
    return status;
}

// Loads the scenario as a run does but builds no simulation, so what load refuses is found without
// running. The plan is printed before a study is read, so an error in the study appears after a
// valid base scenario.
int check_command(const ScenarioOptions& options) {
    const Loaded loaded = load(options);
    print_plan_warnings(loaded.plan);
    std::cout << plan_text(loaded.plan);
    std::cout << "models from\n";
    for (const auto& dir : loaded.model_dirs)
        std::cout << "    " << dir.path.string() << "  (" << dir.origin << ")\n";
    if (!loaded.scenario.has_study) {
        std::cout << "ok: the scenario is valid\n";
        return exit_statuses::completed;
    }
    // Reads the file by its name, so a scenario with a study must have come from a file; the
    // default scenario must not have one.
    const study::StudyDescription study = study::read_study(*options.scenario);
    std::cout << study_points_text(study);
    std::cout << "ok: the study file is valid (its base scenario is above)\n";
    return exit_statuses::completed;
}

// Without a file the text goes to standard output and nothing is written. An existing file is
// refused unless force is set, and a failed write is passed on as a refusal.
int init_command(const std::optional<std::string>& file, bool force) {
    if (!file) {
        std::cout << default_scenario_text();
        return exit_statuses::completed;
    }
    std::error_code ec;
    if (fs::exists(*file, ec) && !force)
        throw ScenarioError({*file}, "already exists; use --force to overwrite it");
    try {
        write_file_atomically(*file, default_scenario_text());
    } catch (const OutputError& error) {
        throw ScenarioError(error.what());
    }
    std::cout << "wrote " << *file << "; run it with: cpchsim run " << *file << '\n';
    return exit_statuses::completed;
}

int models_command(const std::optional<std::string>& scenario_file) {
    std::optional<Scenario> scenario;
    if (scenario_file) scenario = read_scenario_file(*scenario_file);
    // Without a file no scenario is passed at all, not the default one as in load. The pointer
    // refers to the optional above, which lives until the end of the command.
    const auto dirs = model_directories(scenario ? &*scenario : nullptr);
    const Catalog catalog = load_models(dirs);
    std::vector<std::string> names;
    for (const auto& dir : dirs) names.push_back(fmt::format("{}  ({})", dir.path.string(), dir.origin));
    std::cout << models_text(catalog, names);
    return exit_statuses::completed;
}

// Prints only the found path to standard output, so a script can capture it, and sends the reasons
// for a failure to standard error. A file that is found but not readable is told apart from one
// that is missing, and both give the refused status.
int find_file_command(const std::string& name, const std::optional<std::string>& scenario_file) {
    const Scenario scenario = load_scenario(scenario_file);
    const scenario::DataFileSearch search = scenario::find_data_file(name, scenario.run.data_dirs);
    if (search.found && search.readable) {
        std::cout << search.found->string() << '\n';
        return exit_statuses::completed;
    }
    if (search.found) {
        std::cerr << "cpchsim: " << search.found->string()
                  << " is found but cannot be read (permission denied?)\n";
        return exit_statuses::refused;
    }
    // No data directory plays a part for an absolute name, so the list of searched directories and
    // the advice about data_dirs would mislead here.
    if (fs::path(name).is_absolute()) {
        std::cerr << "cpchsim: " << name << ": no such file (an absolute name is used as it is)\n";
        return exit_statuses::refused;
    }
    std::cerr << fmt::format("cpchsim: \"{}\" is not in any data directory of {}. Searched, in order:\n",
                             name, scenario.origin);
    for (const auto& dir : search.searched) std::cerr << "    " << dir.string() << '\n';
    if (scenario_file)
        std::cerr << "Add the file's directory to data_dirs in the [run] table of the scenario.\n";
    else
        std::cerr << "Without --scenario only the current directory is searched: put the file there, or name "
                     "a scenario whose data_dirs hold it with --scenario FILE.\n";
    return exit_statuses::refused;
}

}  // namespace cpchsim::cli
