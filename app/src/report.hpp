// The results of a run, for people (a table) and for scripts (CSV, JSON).
//
// Numbers are written in their shortest form that reads back to the same
// double. A value that is not a finite number is written nan, inf or -inf in
// CSV and in the table; in JSON it is null, with a sibling "<key>_note" that
// says which it was.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <cpchsim/host.hpp>

#include "plan.hpp"

namespace cpchsim::app {

// One finished (or broken off) run with what is needed to report it.
struct RunRecord {
    const RunPlan* plan = nullptr;
    const RunResults* results = nullptr;
    std::string started;   // wall-clock times, ISO 8601 UTC
    std::string finished;
};

// Exit status of the program for a run that ended so: 0 completed or stopped
// by its event limit, 2 ended by a model or by an error.
int exit_status(const RunResults& results);
// "completed: reached the duration", "ended by a model: ...", ...
std::string ended_text(const RunResults& results);

std::string format_number(double value);
std::string format_value(const Value& value);
// The statistic's sum per simulated second of the run.
double statistic_rate(const StatisticRecord& statistic, const RunResults& results);

std::string results_table(const RunRecord& record);
std::string results_csv(const RunRecord& record);  // scalars, statistics, summary; blank lines between

std::string scalars_csv(const RunResults& results);
std::string statistics_csv(const RunResults& results);
std::string vectors_csv(const RunResults& results);
std::string summary_csv(const RunRecord& record);
nlohmann::json run_json(const RunRecord& record);

// ISO 8601 UTC time of now, to the millisecond.
std::string wall_clock_now();

}  // namespace cpchsim::app
