// The study subcommands of cpchsim: `study` runs a study file into its
// store, `results` summarises a store, `study-worker` is a worker process.
#pragma once

#include <optional>
#include <string>

namespace cpchsim::study {

struct StudyOptions {
    std::string file;
    std::optional<std::size_t> jobs;  // none: the cores available
    std::optional<std::string> db;    // none: default_store_path(file)
    bool status = false;
    bool retry_failed = false;
    bool quiet = false;
};

// Exit status: 0 every run completed, 2 some failed (listed), 1 a bad study
// file or store (nothing runs), 130 interrupted (resume by running it again).
int study_command(const StudyOptions& options);

struct ResultsOptions {
    std::string db;
    std::string format = "table";  // table, csv or json
    bool runs = false;
    double confidence = 0.95;
};
int results_command(const ResultsOptions& options);

}  // namespace cpchsim::study
