// The results of a run, for people (a table) and for scripts (CSV, JSON).
//
// Numbers are written in their shortest form that reads back to the same
// double. A value that is not a finite number is written nan, inf or -inf in
// CSV and in the table; in JSON it is null, with a sibling "<key>_note" that
// says which it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <cpchsim/host.hpp>

#include <cpchsim/conventions/exit_status.hpp>
#include <cpchsim/run_output/output_files.hpp>
#include <cpchsim/scenario/plan.hpp>

namespace cpchsim::run_output {

// One finished (or broken off) run with what is needed to report it.
struct FinishedRun {
    const scenario::RunPlan* plan = nullptr;
    const RunResults* results = nullptr;
    std::string started;  // wall-clock times, ISO 8601 UTC
    std::string finished;
    int stop_signal = 0;                                // the signal that interrupted the run; 0: none
    std::optional<std::uint64_t> expected_fingerprint;  // --fingerprint
    std::vector<std::string> write_failures;            // outputs that could not be written
    std::vector<FileEntry> files;                       // the result set run.json commits
};

// Exit status of the program for the run: a write failure first, then an
// interruption, a fingerprint that differs, and how the run ended.
int exit_status(const FinishedRun& record);
// A run that reached its end (duration, no event left, event limit) but had
// model errors on the way: its results are not sound, and it is reported as
// a status of its own ("model errors"), never as completed.
bool completed_with_model_errors(const RunResults& results);
// How the run ended, as end.status of run.json: the kernel's name of its end,
// or "model errors" for a run completed with model errors.
std::string end_status_name(const RunResults& results);
// "completed: reached the duration", "ended by a model: ...", ...
std::string ended_text(const RunResults& results, int stop_signal = 0);
// "SIGINT", "SIGTERM", or "signal N".
std::string signal_name(int signal);
// A fingerprint as printed: 16 lower-case hexadecimal digits.
std::string fingerprint_text(std::uint64_t fingerprint);
// A CSV field: as it is, or quoted with its quotes doubled when it holds a
// separator, a quote or a line end.
std::string csv_field(std::string_view text);

std::string format_number(double value);
std::string format_value(const Value& value);
// The statistic's sum per simulated second of the run.
double statistic_rate(const StatisticRecord& statistic, const RunResults& results);

std::string results_table(const FinishedRun& record);
std::string results_csv(const FinishedRun& record);  // scalars, statistics, summary; blank lines between

std::string scalars_csv(const RunResults& results);
std::string statistics_csv(const RunResults& results);
std::string vectors_csv(const RunResults& results);
std::string summary_csv(const FinishedRun& record);
nlohmann::json run_json(const FinishedRun& record);

// ISO 8601 UTC time of now, to the millisecond.
std::string wall_clock_now();

}  // namespace cpchsim::run_output
