// The options of `cpchsim study` and `cpchsim results`.
#include <memory>

#include <cpchsim/study/mpi/mpi_study_command.hpp>
#include <cpchsim/study/study_commands.hpp>
#include "command_line.hpp"
#include "subcommand.hpp"

namespace cpchsim::cli {

// The options keep references to fields of a heap StudyOptions and fill them during parsing, after
// add_study has returned. The shared pointer captured by the returned action keeps those fields
// alive, so the caller must hold the Action until the line is parsed and the command has run.
Action add_study(CLI::App& command) {
    auto study = std::make_shared<study::StudyOptions>();
    command.add_option("FILE", study->file, "study file: a scenario with a [study] table")->required();
    // An option left out leaves its field as StudyOptions initialised it; the default named in a
    // help text is only words, and editing it changes no behaviour.
    command.add_option("-j,--jobs", study->jobs, "runs at a time (default: the cores available)")
        ->type_name("N")
        ->check(whole_number_from(1));
    command.add_option("--db", study->db, "the study's store (default: FILE with .db, beside it)")
        ->type_name("FILE");
    command.add_flag("--status", study->status,
                     "print per point the runs done, flagged, failed and missing; run and write nothing");
    command.add_flag("--retry-failed", study->retry_failed, "run the failed runs again");
    command.add_flag("-q,--quiet", study->quiet, "no progress line and no closing summary");
    command
        .add_option("--progress-every", study->progress_every,
                    "seconds between the plain progress lines written when standard error is not a terminal "
                    "(default 30)")
        ->type_name("SECONDS")
        ->check(seconds());
    // This flag changes what --jobs counts: with five ranks and -j 4, rank 0 keeps the store and
    // the other four run 4 jobs each, 16 at a time. The default differs too, so no number for it
    // is set here.
    command.add_flag("--mpi", study->mpi,
                     "run across the ranks of an MPI job (mpirun -n K or srun): rank 0 keeps the store, the "
                     "others run the jobs, --jobs at a time each (default 1)");
    return [study] { return mpi::launched_study_command(*study); };
}

// As in add_study, the options write to fields that the returned action keeps alive.
Action add_results(CLI::App& command) {
    auto results = std::make_shared<study::ResultsOptions>();
    command
        .add_option("DB", results->dbs,
                    "the study's store (SQLite), or several stores of one family: their rows carry a study "
                    "column")
        ->required();
    // One value per flag: without this limit a list option goes on taking the words after it, and
    // stores could be read as labels. Two labels are written --label a --label b x.db y.db.
    command
        .add_option("--label", results->labels,
                    "the study column's name of each store, in their order (default: each file's name)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    // The accepted words stand in the help text, the type name and the check, so a new format must
    // be added to all three.
    command
        .add_option("--format", results->format,
                    "what is printed: table (the default), csv, json, or latex (a booktabs table of "
                    "--measures or --compare)")
        ->type_name("table|csv|json|latex")
        ->check(one_of({"table", "csv", "json", "latex"}));
    command.add_flag("--runs", results->runs, "one row per run, process and scalar instead");
    command
        .add_option("--confidence", results->confidence, "confidence level of the intervals (default 0.95)")
        ->type_name(std::string(confidence_metavar))
        ->check(confidence_level());
    command.add_flag("--include-flagged", results->include_flagged,
                     "count flagged runs (model errors, a broken audit) in the summary, marked");
    command.add_flag("--measures", results->measures,
                     "one row per point: the varied keys, n, and each derived measure's mean and half-width "
                     "(G, G_half_width, S, ...)");
    // Without the limit of --label, one flag can take several names, as in --scalar G S. Stores
    // are best put before it, since the first of several could be taken as a name.
    command
        .add_option("--scalar", results->scalars,
                    "show only these: PROCESS.SCALAR, a scalar's name, a derived measure or its column (S)")
        ->type_name("NAME...");
    // The text is stored as typed with no check attached, so splitting it at the equals sign is
    // left to results_command.
    command.add_option("--where", results->where, "show only the points where KEY has VALUE (repeatable)")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    command
        .add_option(
            "--compare", results->compare,
            "per point, each measure's difference to the point with KEY = BASELINE and the other keys "
            "the same: a paired Student t interval over the replications sharing a seed")
        ->type_name("KEY=BASELINE");
    command.add_flag("--scalars", results->all_scalars,
                     "the table form also lists each model's scalars per point, below the measures (csv "
                     "and json always have them)");
    command.add_flag("--long", results->long_compare,
                     "--compare as one row per point and measure (mean, baseline_mean, difference, "
                     "half_width) instead of one row per point");
    command.add_flag("--plain-names", results->plain_names,
                     "column names of letters, digits and _ only (src_Interarrival_Time), for R, pgfplots "
                     "and pandas");
    return [results] { return study::results_command(*results); };
}

}  // namespace cpchsim::cli
