// cpchsim: runs CPCH access scenarios and reports their results.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cpchsim/report/study_report.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/text_match.hpp>
#include <cpchsim/study/mpi/mpi_study_command.hpp>
#include <cpchsim/study/study_commands.hpp>
#include <cpchsim/study/worker.hpp>
#include "commands.hpp"

namespace {

constexpr const char* run_exit_statuses =
    "Exit status: 0 the run completed (duration reached, no event left, or the event limit reached); "
    "1 bad usage or a bad scenario (nothing is run and no result file is written); "
    "2 the run was ended by a model or by an error (the results gathered so far are printed and "
    "written, and run.json says how it ended); "
    "3 the run ended but not every output file could be written (the message names each one); "
    "4 the run's fingerprint is not the one given with --fingerprint; "
    "130 (SIGINT) or 143 (SIGTERM): the run was interrupted at its current event, its results so far "
    "written and marked interrupted, and the command ended by the signal (a second signal ends it at once).";

constexpr const char* report_statuses =
    "Exit status: 0 written whole; 1 nothing written (bad usage, a store that cannot be read, an unknown --x "
    "or --scalar); 2 written without some figures (gnuplot missing or failed: the message says why); "
    "130 (SIGINT) or 143 (SIGTERM) interrupted: nothing written, an earlier report kept.";

constexpr const char* plot_statuses =
    "Exit status: 0 the picture was written; 1 nothing written (bad usage, a store that cannot be read, an "
    "unknown --x or --y, gnuplot missing); 2 gnuplot failed (the message says why; nothing written); "
    "130 (SIGINT) or 143 (SIGTERM) interrupted: nothing written.";

constexpr const char* other_exit_statuses =
    "Exit status: 0 done; 1 bad usage, a bad scenario, or (find-file) a file not found. `cpchsim run --help` "
    "lists the statuses of a run.";

// The seed as given on the command line, read once the line is parsed so
// that a bad one is reported like any other fault of the scenario.
struct SeedText {
    std::optional<std::string> text;
    void apply(cpchsim::app::ScenarioOptions& options) const {
        if (text) options.seed = cpchsim::app::parse_seed(*text);
    }
};

// A first word that is no subcommand: the nearest one is suggested.
std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return std::nullopt;
    std::vector<std::string> names;
    for (const auto* command : app.get_subcommands({})) names.push_back(command->get_name());
    if (std::find(names.begin(), names.end(), argv[1]) != names.end()) return std::nullopt;
    return fmt::format("\"{}\" is not a command{} (see cpchsim --help)", argv[1],
                       cpchsim::app::did_you_mean(argv[1], names));
}

void add_scenario_options(CLI::App& command, cpchsim::app::ScenarioOptions& options, SeedText& seed) {
    command
        .add_option("--set", options.sets,
                    "PROCESS.ATTRIBUTE=VALUE: set an attribute (repeatable). The process name ends at the "
                    "first '.', the attribute name at the first '=' after it; quote names with spaces: "
                    "--set \"src.Interarrival Time=20\". A name of a counted entry sets all its instances, "
                    "NAME[i] one of them.")
        ->type_name("P.A=V")
        ->allow_extra_args(false);  // one value per --set: a scenario after it stays the scenario
    command
        .add_option("--seed", seed.text,
                    "seed of the run's random numbers, 0 .. 2^63-1 (overrides [run] seed)")
        ->type_name("N");
    command.add_option("--duration", options.duration, "simulated seconds (overrides [run] duration)");
    command
        .add_option("--tie-order", options.tie_order,
                    "order of events at the same simulated time: fifo (the default), lifo or random "
                    "(overrides [run] tie_order; a diagnostic)")
        ->type_name("ORDER");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cpchsim::app;
    // A worker of a study: started by the study's coordinator, not by users.
    if (argc == 2 && std::string_view(argv[1]) == cpchsim::study::worker_subcommand)
        return cpchsim::study::worker_main();
    CLI::App app{
        "cpchsim: discrete-event simulation of uplink packet access on the UMTS Common Packet "
        "Channel (CPCH)."};
    app.set_version_flag("--version", CPCHSIM_VERSION);
    app.require_subcommand(1);
    app.footer(other_exit_statuses);

    RunOptions run;
    auto* run_app = app.add_subcommand("run",
                                       "run a scenario (the built-in default without SCENARIO) and print "
                                       "its results");
    run_app->add_option("SCENARIO", run.scenario.scenario, "scenario file (TOML)");
    SeedText run_seed;
    add_scenario_options(*run_app, run.scenario, run_seed);
    run_app
        ->add_option("--out", run.out_dir,
                     "write scalars.csv, statistics.csv, run.json (and vectors.csv, trace.txt) into DIR")
        ->type_name("DIR");
    run_app->add_option("--format", run.format, "what is printed: table, csv or json")
        ->check(CLI::IsMember({"table", "csv", "json"}));
    run_app
        ->add_option("--trace", run.trace_processes,
                     "trace the processes named (all when none is named); write the scenario file before it")
        ->expected(0, CLI::detail::expected_max_vector_size)
        ->type_name("[PROCESS...]");
    run_app
        ->add_option("--trace-inhibit", run.trace_inhibit, "leave this process out of the trace (repeatable)")
        ->type_name("PROCESS")
        ->allow_extra_args(false);
    run_app
        ->add_option("--trace-file", run.trace_file,
                     "write the trace to FILE (default: trace.txt in --out DIR, else standard error)")
        ->type_name("FILE");
    run_app->add_option("--animate", run.animate, "write animation records to FILE")->type_name("FILE");
    run_app->add_flag("--vectors", run.vectors,
                      "keep whole time series of statistics (vectors.csv with --out)");
    run_app->add_flag("--quiet", run.quiet, "no progress line and no messages while running");
    run_app
        ->add_option(
            "--fingerprint", run.fingerprint,
            "check the run against this fingerprint (as printed: 16 hexadecimal digits); exit status "
            "4 when it differs")
        ->type_name("HEX");
    run_app->footer(run_exit_statuses);

    ScenarioOptions check;
    auto* check_app = app.add_subcommand("check",
                                         "read and validate a scenario; print every process with every "
                                         "attribute value, defaults included");
    check_app->add_option("SCENARIO", check.scenario, "scenario file (TOML)")->required();
    SeedText check_seed;
    add_scenario_options(*check_app, check, check_seed);

    std::optional<std::string> init_file;
    bool force = false;
    auto* init_app = app.add_subcommand("init",
                                        "write the default scenario as a commented file to start from "
                                        "(printed when no FILE is given)");
    init_app->add_option("FILE", init_file, "scenario file to write");
    init_app->add_flag("--force", force, "overwrite FILE if it exists");

    std::optional<std::string> models_scenario;
    auto* models_app = app.add_subcommand("models",
                                          "list the models found, with their attributes, the packet "
                                          "formats and the kernel's distributions");
    models_app->add_option("--scenario", models_scenario, "also search the scenario's model_dirs")
        ->type_name("FILE");

    std::string find_name;
    std::optional<std::string> find_scenario;
    auto* find_app = app.add_subcommand("find-file",
                                        "tell where a data file named in a distribution text is "
                                        "found, or every directory searched");
    find_app->add_option("NAME", find_name, "data file name")->required();
    find_app
        ->add_option("--scenario", find_scenario,
                     "scenario whose data_dirs are searched (default: the "
                     "current directory)")
        ->type_name("FILE");

    cpchsim::study::StudyOptions study;
    auto* study_app = app.add_subcommand("study",
                                         "run a parameter study: every point and replication of a study "
                                         "file not yet in its store, in worker processes");
    study_app->add_option("FILE", study.file, "study file: a scenario with a [study] table")->required();
    study_app->add_option("--jobs", study.jobs, "runs at a time (default: the cores available)")
        ->check(CLI::PositiveNumber);
    study_app->add_option("--db", study.db, "the study's store (default: FILE with .db, beside it)")
        ->type_name("PATH");
    study_app->add_flag("--status", study.status,
                        "print per point the runs done, failed and missing; run nothing");
    study_app->add_flag("--retry-failed", study.retry_failed, "run the failed runs again");
    study_app->add_flag("--quiet", study.quiet, "no progress line and no closing summary");
    study_app->add_flag(
        "--mpi", study.mpi,
        "run across the ranks of an MPI job (mpirun -n K or srun): rank 0 keeps the store, the "
        "others run the jobs, --jobs at a time each (default 1)");
    study_app->footer(
        "Exit status: 0 every run completed; 1 a bad study file or store (nothing runs); 2 some runs "
        "failed (listed, and stored with how they ended); 130 interrupted (run the same command "
        "again to resume).");

    cpchsim::study::ResultsOptions results;
    auto* results_app = app.add_subcommand("results",
                                           "summarise a study's store: per point and scalar the mean "
                                           "and its Student t interval");
    results_app->add_option("DB", results.db, "the study's store")->required();
    results_app->add_option("--format", results.format, "table, csv or json")
        ->check(CLI::IsMember({"table", "csv", "json"}));
    results_app->add_flag("--runs", results.runs, "one row per run, process and scalar instead");
    results_app->add_option("--confidence", results.confidence,
                            "confidence level of the intervals (default 0.95)");

    cpchsim::report::ReportOptions report;
    auto* report_app = app.add_subcommand(
        "report",
        "write a study store's figures and one HTML page (DIR/index.html) that opens in any browser");
    report_app->add_option("DB", report.store, "the study store (SQLite)")->required();
    report_app
        ->add_option("--out", report.out_dir, "the report's folder (default: the store's name with _report)")
        ->type_name("DIR");
    report_app
        ->add_option("--x", report.x,
                     "the x axis: a varied key as written in the study file, or G for the offered load "
                     "(default: lines along the key with the most values, at G when that key sets the load)")
        ->type_name("KEY");
    report_app
        ->add_option("--scalar", report.scalars,
                     "draw these instead of the default measures: PROCESS.SCALAR, a scalar's name or a "
                     "derived measure (\"throughput S\", \"loss ratio\", ...)")
        ->type_name("NAME");
    report_app
        ->add_option("--confidence", report.confidence, "confidence of the intervals (default: the study's)")
        ->check(CLI::Range(0.5, 0.9999));
    report_app->footer(report_statuses);

    cpchsim::report::PlotOptions plot;
    auto* plot_app =
        app.add_subcommand("plot", "draw one measure of a study store against one axis, as SVG or PNG");
    plot_app->add_option("DB", plot.store, "the study store (SQLite)")->required();
    plot_app
        ->add_option("--x", plot.x, "a varied key as written in the study file, or G for the offered load")
        ->type_name("KEY")
        ->required();
    plot_app->add_option("--y", plot.y, "PROCESS.SCALAR, a scalar's name or a derived measure")
        ->type_name("NAME")
        ->required();
    plot_app
        ->add_option("-o,--output", plot.out_file, "FILE.svg or FILE.png (default: the measure's name .svg)")
        ->type_name("FILE");
    plot_app
        ->add_option("--confidence", plot.confidence, "confidence of the intervals (default: the study's)")
        ->check(CLI::Range(0.5, 0.9999));
    plot_app->footer(plot_statuses);

    if (const auto unknown = unknown_subcommand(app, argc, argv)) {
        std::cerr << "cpchsim: " << *unknown << '\n';
        return 1;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "cpchsim: " << e.what() << " (see cpchsim --help)\n";
        return 1;
    }

    try {
        run.trace = run_app->count("--trace") > 0;
        // "--trace" without names gives one empty name: trace everything.
        std::erase(run.trace_processes, std::string());
        run_seed.apply(run.scenario);
        check_seed.apply(check);
        if (*run_app) return run_command(run);
        if (*check_app) return check_command(check);
        if (*init_app) return init_command(init_file, force);
        if (*models_app) return models_command(models_scenario);
        if (*find_app) return find_file_command(find_name, find_scenario);
        if (*study_app) return cpchsim::mpi::launched_study_command(study);
        if (*results_app) return cpchsim::study::results_command(results);
        if (*report_app) return cpchsim::report::report_command(report);
        if (*plot_app) return cpchsim::report::plot_command(plot);
    } catch (const ScenarioError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "cpchsim: error: " << error.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "cpchsim: error: an unexpected failure\n";
        return 1;
    }
    return 1;
}
