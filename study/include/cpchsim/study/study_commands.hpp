// The study subcommands of cpchsim: `study` runs a study file into its
// store, `results` summarises a store, `study-worker` is a worker process.
#pragma once

#include <optional>
#include <string>

namespace cpchsim::study {

class JobExecutor;  // job_executor.hpp

struct StudyOptions {
    std::string file;
    std::optional<std::size_t> jobs;  // none: the cores available
    std::optional<std::string> db;    // none: default_store_path(file)
    bool status = false;
    bool retry_failed = false;
    bool quiet = false;
    bool mpi = false;  // across the ranks of an MPI job (study/mpi); --jobs is then per rank
};

// Exit status: 0 every run completed soundly, 2 some failed or are flagged
// (listed), 1 a bad study
// file or store (nothing runs), 130 interrupted (resume by running it again).
int study_command(const StudyOptions& options);
// The same with the runs done by `executor` (another than the local worker
// pool: the ranks of an MPI job); this process alone writes the store.
int study_command(const StudyOptions& options, JobExecutor& executor);

struct ResultsOptions {
    std::string db;
    std::string format = "table";  // table, csv or json
    bool runs = false;
    double confidence = 0.95;
    bool include_flagged = false;  // flagged runs counted in the summary, marked
};
int results_command(const ResultsOptions& options);

}  // namespace cpchsim::study
