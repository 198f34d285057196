// The study subcommands of cpchsim: `study` runs a study file into its
// store, `results` summarises a store, `study-worker` is a worker process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cpchsim::study {

class JobExecutor;  // job_executor.hpp

struct StudyOptions {
    std::string file;
    std::optional<std::size_t> jobs;  // none: the cores available
    std::optional<std::string> db;    // none: default_store_path(file)
    bool status = false;
    bool retry_failed = false;
    bool quiet = false;
    double progress_every = 30.0;  // seconds between progress lines when stderr is not a terminal
    bool mpi = false;              // across the ranks of an MPI job (study/mpi); --jobs is then per rank
};

// Exit status: 0 every run completed soundly, 2 some failed or are flagged
// (listed), 1 a bad study
// file or store (nothing runs), 130 interrupted (resume by running it again).
int study_command(const StudyOptions& options);
// The same with the runs done by `executor` (another than the local worker
// pool: the ranks of an MPI job); this process alone writes the store.
int study_command(const StudyOptions& options, JobExecutor& executor);

struct ResultsOptions {
    std::vector<std::string> dbs;     // one store or several (a study column tells their rows apart)
    std::vector<std::string> labels;  // --label, one per store; default: each file's name
    std::string format = "table";     // table, csv, json, or latex (--measures and --compare)
    bool runs = false;
    double confidence = 0.95;
    bool include_flagged = false;        // flagged runs counted in the summary, marked
    bool measures = false;               // one row per point: n and each measure's interval
    std::vector<std::string> scalars;    // --scalar: the quantities shown
    std::vector<std::string> where;      // --where KEY=VALUE: the points shown
    std::optional<std::string> compare;  // --compare KEY=BASELINE
    bool long_compare = false;           // --long: --compare as one row per point and measure
    bool plain_names = false;            // --plain-names: column names of letters, digits and _
    bool all_scalars = false;            // --scalars: the table form lists every scalar too
};
int results_command(const ResultsOptions& options);

struct Summary;     // results.hpp
struct PointTable;  // results.hpp
// The summary's rows as `cpchsim results` prints them, and the table of
// `--measures`: "table" (aligned, the per-point numbers rounded), "csv" or
// "json" (full precision).
// `study`: a first column "study" with it in every row (several stores);
// `plain_names`: the column names as plain_column_names gives them.
std::string summary_rows_text(const Summary& summary, const std::string& format,
                              const std::string& study = {}, bool plain_names = false);
std::string point_table_text(const PointTable& table, const std::string& format,
                             const std::string& study = {}, bool plain_names = false);

}  // namespace cpchsim::study
