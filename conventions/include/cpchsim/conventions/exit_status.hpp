// The exit statuses of cpchsim and what each means to each command: the one
// place they are defined. Commands return these constants, and every
// command's help text and its documentation table are made from the tables
// below, so a status and its meaning cannot drift apart.
#pragma once

#include <span>
#include <string_view>

namespace cpchsim::conventions {

namespace exit_statuses {
inline constexpr int completed =
    0;                             // done: a run completed (or stopped by its event limit), a study, a report
inline constexpr int refused = 1;  // bad usage, a bad scenario or store: nothing ran, nothing was written
inline constexpr int ended = 2;    // a run ended by a model or an error
inline constexpr int model_errors = 2;     // a run that reached its end, but with model errors: not sound
inline constexpr int runs_failed = 2;      // a study: some of its runs failed or are flagged
inline constexpr int figures_missing = 2;  // a report without some figures; a picture gnuplot could not draw
inline constexpr int results_not_written = 3;  // not every output file could be written
inline constexpr int fingerprint_differs = 4;  // --fingerprint did not match
// A study stopped before its end because its store could not be written (a
// full disk); the runs committed are kept, and running it again resumes.
inline constexpr int study_cut_short = 3;
// Any command: what it printed could not all be written to standard output.
inline constexpr int standard_output_failed = 5;
// A command ended by a signal ends by that signal, so a shell sees 128 + its number.
inline constexpr int interrupted(int signal) { return 128 + signal; }
inline constexpr int interrupted_by_sigint = 130;
}  // namespace exit_statuses

// One line of a command's table of statuses: the status (or statuses, as
// "130, 143") and what it means for that command.
struct ExitStatusMeaning {
    std::string_view statuses;
    std::string_view meaning;
};
using ExitStatusTable = std::span<const ExitStatusMeaning>;

namespace exit_status_tables {

inline constexpr ExitStatusMeaning run[] = {
    {"0",
     "the run completed: it reached its duration, ran out of events, or reached its event limit, without "
     "a model error"},
    {"1", "bad usage or a bad scenario: nothing ran and no result file was written"},
    {"2",
     "the run was ended by a model or by an error (livelock, simulated time stuck at one instant, an event "
     "scheduled in the past, a function-call stack error, a fatal error report), or it completed with model "
     "errors, so its results "
     "are not sound (end.status \"model errors\" in run.json); the results so far are printed and written, "
     "and run.json says how the run ended"},
    {"3",
     "the run ended, but not every output file could be written (a full disk, a record beyond "
     "--record-limit); each failure is named, the other files are still written, and an earlier result "
     "set in --out DIR is left whole"},
    {"4", "the run's fingerprint differs from the one given with --fingerprint"},
    {"5",
     "what the command prints could not all be written to standard output (a full disk, a closed pipe); "
     "the message says so, and the files of --out are written as usual"},
    {"130, 143",
     "interrupted by SIGINT (Ctrl-C) or SIGTERM: the run ended at its current event, its results so far "
     "were printed and written, marked interrupted, and the command ended by the same signal; a second "
     "signal ends it at once"},
    {"", "when several apply, the first in the order 3, 130/143, 5, 4, 2 is given"},
};

inline constexpr ExitStatusMeaning view[] = {
    {"0", "the page was written"},
    {"1",
     "nothing was written: bad usage, a result folder without the records the page needs (the message names "
     "them) or with one that is no regular file or beyond 1 GiB, a page folder that holds something other "
     "than a view of cpchsim"},
};

inline constexpr ExitStatusMeaning check[] = {
    {"0", "the scenario (and a study file's [study] table) is valid"},
    {"1", "bad usage or a bad scenario; the message names the file, line and column"},
    {"5", "what it prints could not all be written to standard output"},
};

inline constexpr ExitStatusMeaning plain[] = {
    {"0", "done"},
    {"1", "bad usage, or a scenario or file that cannot be read"},
    {"5", "what it prints could not all be written to standard output"},
};

inline constexpr ExitStatusMeaning find_file[] = {
    {"0", "found: its path is printed"},
    {"1", "bad usage, or the file was not found: every directory searched is listed"},
    {"5", "what it prints could not all be written to standard output"},
};

inline constexpr ExitStatusMeaning study[] = {
    {"0", "every run of the study completed and none is flagged (with --status: the status was printed)"},
    {"1", "a bad study file or store, or another study running on the store: nothing ran"},
    {"2",
     "some runs failed or are flagged (model errors, a broken audit): they are listed, and stored with how "
     "they ended; the study ends with \"N runs flagged\""},
    {"3",
     "cut short because the store could not be written (a full disk): the runs committed are kept; run "
     "the same command again to run the rest"},
    {"5", "--status could not write its table to standard output"},
    {"130", "interrupted by SIGINT (Ctrl-C) or SIGTERM: run the same command again to resume"},
};

inline constexpr ExitStatusMeaning results[] = {
    {"0", "the summary was printed"},
    {"1",
     "bad usage, a store that cannot be read or is damaged, an unknown --scalar, --where or --compare key or "
     "value, stores of different columns"},
    {"5", "the summary could not all be written to standard output"},
};

inline constexpr ExitStatusMeaning report[] = {
    {"0", "the report was written whole"},
    {"1",
     "nothing was written: bad usage, a store that cannot be read, an unknown --x or --scalar, an --out "
     "that is not a report's folder (one holding other files, the current folder, one holding the store "
     "or the study file)"},
    {"2", "written without some figures: gnuplot is missing or failed; the message says why"},
    {"130, 143", "interrupted by SIGINT or SIGTERM: nothing was written, an earlier report is kept"},
};

inline constexpr ExitStatusMeaning plot[] = {
    {"0", "the picture was written"},
    {"1", "nothing was written: bad usage, a store that cannot be read, an unknown --x or --y, no gnuplot"},
    {"2", "gnuplot failed (the message says why); nothing was written"},
    {"130, 143", "interrupted by SIGINT or SIGTERM: nothing was written"},
};

inline constexpr ExitStatusMeaning help[] = {
    {"0", "the help was printed"},
    {"1", "no such command"},
};

}  // namespace exit_status_tables

}  // namespace cpchsim::conventions
