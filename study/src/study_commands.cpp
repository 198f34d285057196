/*
 * Runs a study and prints its results, with the store as the state that both halves share. For a
 * run, the study file is read and recorded in the store, then batches of jobs go to an executor
 * while their records are committed on another thread. After a batch, a search or a precision
 * target works out new replication targets from the stored runs, and the rounds end once the
 * targets stop changing. For results, each store is opened read-only and turned into one string by
 * print_results, and stdout is written after the last store has succeeded. Exit statuses tell
 * refused, interrupted, cut short, failed and completed outcomes apart.
 */
#include <cpchsim/study/study_commands.hpp>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/run_output/stop_signals.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/commit_queue.hpp>
#include <cpchsim/study/job_executor.hpp>
#include <cpchsim/study/paper_tables.hpp>
#include <cpchsim/study/results.hpp>
#include <cpchsim/study/search_runs.hpp>
#include <cpchsim/study/store.hpp>
#include <cpchsim/study/study.hpp>
#include <cpchsim/study/time_left.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::study {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts the CPUs this process may run on, so a process bound to 4 of 16 cores gets 4. If the
// affinity call fails, the count of online processors is used. Both paths are held at 1 or more,
// which also turns sysconf's -1 on error into 1.
std::size_t cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

// Pairs keys and values by position and stops at the shorter list. Keys a and b with values 1 and
// 2 give "a=1, b=2". A study that varies nothing has an empty text, so a fixed phrase stands for
// its one point.
std::string point_text(const std::vector<std::string>& keys, const std::vector<ParameterValue>& values) {
    std::string text;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        text += fmt::format("{}{}={}", i ? ", " : "", keys[i], value_text(values[i]));
    return text.empty() ? "(the one point)" : text;
}

// Gathers in one Job the parameters, scenario text, seed, timeout and reproducing command for a
// run. key.point_index must be a valid index into study.points, and the point must have a value
// for each study key, since neither is checked here.
Job make_job(const StudyDescription& study, const RunKey& key) {
    const Point& point = study.points[key.point_index];
    Job job;
    job.point_id = key.point_id;
    job.point_key = point_key(study, point);
    for (std::size_t i = 0; i < study.keys.size(); ++i)
        job.parameters.push_back({study.keys[i], point.values[i]});
    job.replication = key.replication;
    // The seed comes from the study's seed and the replication number, not from the point.
    // Replication 3 therefore has the same seed at each point, which is what lets a comparison
    // pair the runs of two points.
    job.seed = replication_seed(study.seed, key.replication);
    job.scenario_text = study.scenario_text;
    job.scenario_origin = study.file;
    job.base_dir = study.base_dir.string();
    job.timeout = study.timeout;
    // Reads job.seed, so it has to come after the seed is set.
    job.command_line = reproducing_command(study, point, job.seed);
    return job;
}

// Rounds to the nearest second first and then splits, so 59.6 becomes 60 and prints "1:00" rather
// than "0:60". 3725 seconds print as "1:02:05"; the hours appear from 3600 seconds on.
std::string clock_text(double seconds) {
    const auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Progress of a batch: on a terminal one line redrawn in place (4 times a
// second at most), else one plain line every `interval` seconds, with the
// batch's time left.
class StudyProgress {
public:
    enum class Mode { None, Terminal, Lines };
    // In Lines mode last_ starts at the present, so the first line comes after a full interval. In
    // the other modes it starts at the clock's epoch, so that the first terminal line need not
    // wait. last_ reads start_, which works because start_ is declared before it.
    StudyProgress(Mode mode, double interval)
        : mode_(mode),
          interval_(interval),
          start_(Clock::now()),
          last_(mode == Mode::Lines ? start_ : Clock::time_point{}) {}

    void start(const std::vector<RunKey>& runs, std::size_t jobs) { time_left_.start(runs, jobs); }
    void finished(const RunRecord& record) { time_left_.finished(record.point_id, record.wall_seconds); }
    void update(std::size_t done, std::size_t total, std::size_t failed, std::size_t flagged,
                bool force = false) {
        // None returns before the clock is read or any text is built, so a quiet study can call
        // this on every pass of its loop.
        if (mode_ == Mode::None) return;
        const auto now = Clock::now();
        const auto every = mode_ == Mode::Terminal ? std::chrono::duration<double>(0.25)
                                                   : std::chrono::duration<double>(interval_);
        // `force` lets a terminal line be drawn before its quarter second is over, as run_batch
        // does to show a new batch at once.
        if (!force && now - last_ < every) return;
        if (mode_ == Mode::Lines && force) return;  // plain lines only as time passes
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
        const std::optional<double> seconds_left = time_left_.seconds(done);
        const std::string left = seconds_left ? clock_text(*seconds_left) : "--";
        const std::string text = fmt::format("{} of {} runs  {} failed  {} flagged  {:.1f} runs/s  {} left",
                                             done, total, failed, flagged, rate, left);
        if (mode_ == Mode::Terminal) {
            // The carriage return goes back to the start of the line and the escape sequence
            // erases to its end, so a shorter text leaves nothing of a longer one behind. No
            // newline is written, so clear() has to run before other messages go to stderr.
            std::fprintf(stderr, "\r\x1b[K%s", text.c_str());
            shown_ = true;
        } else {
            std::fprintf(stderr, "cpchsim: %s\n", text.c_str());
        }
        std::fflush(stderr);
    }
    // Removes the terminal line so that the next message starts on an empty one. Without a drawn
    // line it returns at once, which keeps escape sequences out of a log in Lines mode and makes a
    // second call harmless.
    void clear() {
        if (!shown_) return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    Mode mode_;
    double interval_;
    // True while a terminal line is on the screen: update() sets it in Terminal mode and clear()
    // resets it.
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
    TimeLeft time_left_;
};

// The runs this command stored, and how many of them failed or are flagged.
struct Tally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t flagged = 0;
    // Filled as each record arrives, whereas the counts above are raised at the end of a batch
    // from what has been committed. It holds copies, because the record itself is moved into the
    // commit queue.
    std::vector<RunRecord> failures;  // failed and flagged runs, as they came
};

// Runs the runs through the executor and stores the records in batches, on
// the commit queue's thread: this one goes on reading records and handing out
// jobs meanwhile. A run is counted (on the progress line and in the tally)
// once its batch has committed. Returns false when stopped by a signal;
// either way every record received is committed when it returns.
bool run_batch(const StudyDescription& study, const std::vector<RunKey>& runs, Store& store,
               JobExecutor& pool, const run_output::StopOnSignals& signals, StudyProgress& progress,
               Tally& tally) {
    // The index of the first run not yet handed out. Both places that submit advance it, so each
    // entry of `runs` is submitted at most once.
    std::size_t next = 0;
    bool stopping = false;
    // A new queue for each batch: its counts are those of this batch, and the totals of earlier
    // rounds are added from `tally`.
    CommitQueue commits(store);
    progress.start(runs, pool.size());
    progress.update(0, runs.size(), tally.failed, tally.flagged, true);
    // Goes on while there are runs to hand out or jobs still in the pool. After a stop the first
    // half is false, so the loop lasts until the pool is no longer busy and the records of jobs
    // under way are still taken in.
    while ((next < runs.size() && !stopping) || pool.busy() > 0) {
        // The signal is looked at once per pass, and `stopping` makes sure that pool.stop() is
        // called a single time however many passes follow.
        if (signals.signal() != 0 && !stopping) {
            stopping = true;
            pool.stop();
        }
        // Submits one job and starts the loop over, so the pool is filled before the first wait
        // and the signal is looked at between submissions. With 4 free places and 10 runs, four
        // passes submit and the fifth waits.
        if (!stopping && next < runs.size() && !pool.full()) {
            pool.submit(make_job(study, runs[next++]));
            continue;
        }
        // The wait is limited to a quarter of a second, so the progress line and the signal check
        // go on while long runs give no records. A pass without a record skips the storing below
        // and just updates the progress.
        auto record = pool.wait(std::chrono::milliseconds(250));
        // The worker that gave the record starts its next job at once.
        if (record && !stopping && signals.signal() == 0 && next < runs.size() && !pool.full())
            pool.submit(make_job(study, runs[next++]));
        // An interrupted run has no result to keep. It is neither stored nor counted, so it is
        // still missing when the same command is run again.
        if (record && record->status != RunStatus::Interrupted) {
            // The time estimate and the failure list must take what they need before the push
            // below, which moves the record away.
            progress.finished(*record);
            if (standing(record->status, record->audit_ok) != RunStanding::Sound)
                tally.failures.push_back(*record);
            commits.push(std::move(*record));
        }
        // Stored runs only: what the line counts is in the store.
        const auto stored = commits.committed();
        // The first number is this batch's alone, to match the total beside it. Failed and flagged
        // runs also include earlier rounds: 2 failed before and 1 in this batch show as 3.
        progress.update(stored.runs, runs.size(), tally.failed + stored.failed,
                        tally.flagged + stored.flagged);
    }
    // The last records may still be waiting in the queue. The counts are read after the flush, as
    // otherwise the tally would miss them.
    commits.flush();
    const auto stored = commits.committed();
    tally.done += stored.runs;
    tally.failed += stored.failed;
    tally.flagged += stored.flagged;
    progress.clear();
    return !stopping;
}

// Per point of the study file: its runs in the store (none when the store
// does not exist yet or has not recorded the point).
std::vector<PointStatus> study_point_status(const std::optional<Store>& store,
                                            const StudyDescription& study) {
    std::vector<PointStatus> points;
    // One entry per point in the study file's order, each starting with no runs and all its
    // replications missing. Without a store this is already the answer.
    for (const auto& point : study.points) points.push_back({0, point.values, 0, 0, 0, study.replications});
    if (!store) return points;
    // The ids are in the order of study.points, so ids[i] belongs to points[i]. An id of 0 marks a
    // point the store has not recorded.
    const auto ids = store->stored_point_ids(study);
    std::map<std::int64_t, PointStatus> stored;
    // The store's list is joined by point id, not by position, since it can also hold points that
    // the file no longer has.
    for (auto& point : store->point_status(study.replications)) stored[point.point_id] = std::move(point);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto found = stored.find(ids[i]);
        // A point without an id or without stored counts keeps its starting values, so it shows as
        // missing altogether.
        if (ids[i] == 0 || found == stored.end()) continue;
        points[i].done = found->second.done;
        points[i].flagged = found->second.flagged;
        points[i].failed = found->second.failed;
        points[i].missing = found->second.missing;
    }
    return points;
}

// A search's missing runs: what its next step asks for, which the stored
// runs alone decide (its first step on an empty or absent store).
void search_missing(const std::optional<Store>& store, const StudyDescription& study,
                    std::vector<PointStatus>& points) {
    // One target per point, in the order of `points`. Only the `missing` field is replaced; the
    // counts of stored runs stay as they were.
    std::vector<std::int64_t> targets;
    if (store) {
        targets = search_targets(*store, study, store->stored_point_ids(study));
    } else {
        const std::size_t values = study.search->values;
        // The points come in consecutive blocks of `values` points, and each block is a search of
        // its own that starts from empty samples. 12 points with 4 values give blocks at 0, 4 and
        // 8. The test for values > 0 keeps the loop from standing still, as `start` would not
        // advance.
        for (std::size_t start = 0; values > 0 && start + values <= points.size(); start += values) {
            const SearchState first = advance_search(*study.search, SearchSamples(values));
            targets.insert(targets.end(), first.targets.begin(), first.targets.end());
        }
    }
    for (std::size_t i = 0; i < points.size() && i < targets.size(); ++i) {
        // Flagged and failed runs use up a replication too: a target of 5 with 3 done and 1 failed
        // leaves 1 missing. A point can have more stored runs than the next step asks for, so the
        // result is held at 0.
        const std::int64_t stored = points[i].done + points[i].flagged + points[i].failed;
        points[i].missing = std::max<std::int64_t>(0, targets[i] - stored);
    }
}

// Prints the counts per point, their totals, stored points outside the study file, and the
// search's answers so far. The labels are built in a first pass because the column width must be
// known before the first row is printed.
void print_status(const std::optional<Store>& store, const StudyDescription& study) {
    std::vector<std::string> keys;
    for (const auto& key : study.keys) keys.push_back(key.text);
    auto points = study_point_status(store, study);
    if (study.search) search_missing(store, study, points);
    std::vector<std::string> labels;
    std::size_t width = std::string_view("point").size();
    for (const auto& point : points) {
        labels.push_back(point_text(keys, point.values));
        width = std::max(width, labels.back().size());
    }
    // The label column is as wide as the longest label, so the counts line up.
    const auto row = [width](std::string_view label, auto a, auto b, auto c, auto d) {
        // The inner braces of the label's field take its width from the argument that follows the
        // label, so `width` has to stay directly after it. The counts are generic parameters
        // because the header row passes strings and the other rows pass numbers.
        return fmt::format("{:<{}}  {:>6} {:>7} {:>6} {:>7}\n", label, width, a, b, c, d);
    };
    std::cout << row("point", "done", "flagged", "failed", "missing");
    std::int64_t done = 0, flagged = 0, failed = 0, missing = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::cout << row(labels[i], points[i].done, points[i].flagged, points[i].failed, points[i].missing);
        done += points[i].done;
        flagged += points[i].flagged;
        failed += points[i].failed;
        missing += points[i].missing;
    }
    std::cout << row("total", done, flagged, failed, missing);
    // Stored points the file no longer has: not in the counts above.
    std::vector<PointStatus> outside;
    if (store) {
        const auto ids = store->stored_point_ids(study);
        // Asks for zero replications because just the stored counts are used here. A point counts
        // as outside when its id is not among the ids of the file's present points.
        for (auto& point : store->point_status(0))
            if (std::find(ids.begin(), ids.end(), point.point_id) == ids.end()) outside.push_back(point);
    }
    if (!outside.empty()) {
        std::cout << "points the study file no longer has (their runs are kept):\n";
        for (const auto& point : outside)
            std::cout << fmt::format("{}  {:>6} {:>7} {:>6}\n", point_text(keys, point.values), point.done,
                                     point.flagged, point.failed);
    }
    if (study.precision)
        std::cout
            << "(missing counts the precision minimum; more replications may follow where an interval is "
               "wide)\n";
    if (study.search) {
        std::cout
            << "(a search runs only the values it judges: missing counts what its next step asks for)\n";
        if (store) std::cout << search_answers_text(*store, *study.search, keys);
    }
}

// A scalar that no run wrote would keep every point short of its target up
// to max: refused once the first runs show what there is. `names_it` says
// who names it: "[study.precision] lists".
void check_names_written(const Store& store, const std::vector<std::string>& wanted_names,
                         std::string_view names_it, const std::string& file) {
    // Collects each distinct name once. A derived scalar goes by its bare name, and any other as
    // "process.scalar", so the wanted names must be written in the same two forms to match.
    std::vector<std::string> names;
    for (const auto& row : run_values(store)) {
        const std::string name =
            row.process == derived_process ? row.scalar : fmt::format("{}.{}", row.process, row.scalar);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Without a single stored value, for instance when the first runs gave none, there is nothing
    // to judge a name against, so no name is refused.
    if (names.empty()) return;
    for (const auto& wanted : wanted_names)
        if (std::find(names.begin(), names.end(), wanted) == names.end())
            throw scenario::ScenarioError(
                {file}, fmt::format("{} \"{}\", which no run wrote{} "
                                    "The runs so far are kept; correct the name and run "
                                    "the study again.",
                                    names_it, wanted, conventions::did_you_mean(wanted, names)));
}

// The flagged runs stored at the given points.
std::int64_t flagged_runs_at(const Store& store, const std::vector<std::int64_t>& ids) {
    // Limits the count to the given ids, so flagged runs of points that the study file no longer
    // has do not affect the exit status.
    const std::set<std::int64_t> wanted(ids.begin(), ids.end());
    std::int64_t flagged = 0;
    for (const auto& point : store.point_status(0))
        if (wanted.count(point.point_id) != 0) flagged += point.flagged;
    return flagged;
}

}  // namespace

// Settles the number of jobs, then makes a local executor that lives as long as the study and
// passes it to the overload that does the work. An explicit --jobs 0 is refused before the
// executor is made; the default cannot be 0.
int study_command(const StudyOptions& options) {
    const std::size_t jobs = options.jobs.value_or(cores_available());
    if (jobs == 0) throw conventions::OptionError("--jobs", "must be 1 or more");
    LocalExecutor pool(current_executable(), jobs);
    return study_command(options, pool);
}

namespace {

std::vector<std::string> key_texts(const std::vector<VariedKey>& keys) {
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(key.text);
    return texts;
}

// The rounds of a study: the runs missing, then, for a search or a
// precision target, the next replications each point is to have, until none
// are asked for. False when a signal stopped it.
bool run_rounds(const StudyOptions& options, const StudyDescription& study, Store& store,
                const std::vector<std::int64_t>& ids, std::vector<std::int64_t>& targets, JobExecutor& pool,
                const run_output::StopOnSignals& signals, StudyProgress& progress, Tally& tally) {
    // `targets` is both input and output: the caller gives the first targets, each round may
    // replace them, and the caller reports against the last ones. `ids`, `targets` and
    // study.points must have the same order, since one index is used for all three.
    bool retry = options.retry_failed;
    // Counts how often the targets have been revised. It is 0 during the first batch, which is
    // therefore not announced as a further round and is the one after which the names are checked.
    std::size_t rounds = 0;
    // One mark per point, so that a point which stays without sound runs is reported once and not
    // again in each later round.
    std::vector<bool> said_stopped(ids.size(), false);
    while (true) {
        const auto runs = store.missing_runs(ids, targets, retry);
        // Failed runs are asked for again in the first round alone. If this stayed set, a run that
        // fails each time would be repeated in every round.
        retry = false;
        if (!runs.empty() && !options.quiet && rounds > 0)
            std::cerr << fmt::format("cpchsim: {} {}: {} more runs\n",
                                     study.search ? "search step" : "precision round", rounds, runs.size());
        // With no missing runs the batch ends at once and returns true, so a resumed study goes
        // straight on to working out its next targets. On a signal the function leaves before any
        // new targets are set.
        if (!run_batch(study, runs, store, pool, signals, progress, tally)) return false;
        if (study.search) {
            // The measured name can be checked once the first batch has stored values. It is built
            // as the bare scalar or "process.scalar", the form check_names_written compares with.
            if (rounds == 0) {
                const Quantity q = search_quantity(*study.search);
                check_names_written(store,
                                    {q.process == derived_process ? q.scalar : q.process + "." + q.scalar},
                                    "[study.search] measures", study.file);
            }
            auto next = search_targets(store, study, ids);
            // Equal targets mean that the stored runs ask for nothing new, so the search is over.
            // Targets of {5, 0, 5} that become {5, 5, 5} start another round; if they come back as
            // {5, 0, 5}, this returns.
            if (next == targets) return true;
            targets = std::move(next);
            ++rounds;
            continue;
        }
        // A study with neither a search nor a precision target has fixed replications and is done
        // after one batch.
        if (!study.precision) return true;
        if (rounds == 0)
            check_names_written(store, study.precision->scalars, "[study.precision] lists", study.file);
        // Has to come before the targets are replaced below, because both the choice of points and
        // the message refer to the replications asked for so far.
        for (const std::size_t i : points_without_sound_runs(store, ids, targets)) {
            if (said_stopped[i]) continue;
            said_stopped[i] = true;
            std::cerr << fmt::format(
                "cpchsim: precision: {} gets no more replications: none of its {} runs so far succeeded "
                "soundly (they failed or are flagged, see below), and more would end the same way\n",
                point_key(study, study.points[i]), targets[i]);
        }
        // As with the search, unchanged targets end the rounds. A changed one makes the next
        // missing_runs call ask for the added replications.
        auto next = next_replications(store, *study.precision, ids, targets);
        if (next == targets) return true;
        targets = std::move(next);
        ++rounds;
    }
}

// Lists the unsound runs of this command, in the order their records arrived. Runs that failed in
// an earlier command are not in the tally; report_end counts those from the store.
void print_failures(const Tally& tally) {
    for (const auto& failure : tally.failures) {
        // The list holds no sound runs, so a run whose status is not a failure must be a flagged
        // one.
        const bool flagged = !failed(failure.status);
        std::cerr << fmt::format(
            "cpchsim: {}: {} replication {} (seed {}): {}\n", flagged ? "flagged" : "failed",
            failure.point_key, failure.replication, failure.seed,
            failure.audit_ok == 0 ? failure.ended + "; audit: " + failure.audit_note : failure.ended);
        // The headline already shows `ended`, so a reason line with the same text is left out.
        for (const auto& line : failure.end_reason)
            if (line != failure.ended) std::cerr << "    " << line << '\n';
        if (flagged) std::cerr << "    reproduce with: " << failure.command_line << '\n';
    }
}

// The study's end: its answer, what this run did, and what failed or is
// flagged of all its stored runs; the exit status they make.
int report_end(const StudyOptions& options, const StudyDescription& study, const Store& store,
               const fs::path& db, const std::vector<std::int64_t>& ids,
               const std::vector<std::int64_t>& targets, const Tally& tally) {
    // Failed and flagged runs of this study's points, stored now or before.
    const auto failed_runs =
        store.missing_runs(ids, targets, true).size() - store.missing_runs(ids, targets, false).size();
    // Counted over the store and not over the tally, so flagged runs from earlier commands are
    // included.
    const std::int64_t flagged_runs = flagged_runs_at(store, ids);
    if (study.search && !options.quiet)
        std::cout << search_answers_text(store, *study.search, key_texts(study.keys));
    if (!options.quiet)
        std::cerr << fmt::format(
            "cpchsim: {} runs done now ({} failed, {} flagged); the store {} holds the study; see "
            "\"cpchsim results {}\"\n",
            tally.done, tally.failed, tally.flagged, db.string(), db.string());
    // failed_runs is the length of the missing list with failed runs counted as missing, less its
    // length without them. With 7 and 4 entries, 3 runs have failed.
    if (failed_runs > 0)
        std::cerr << fmt::format("cpchsim: {} runs of the study failed; \"--retry-failed\" runs them again\n",
                                 failed_runs);
    if (flagged_runs > 0)
        std::cerr << fmt::format(
            "cpchsim: {} runs flagged (model errors or a broken audit): they are left out of the "
            "summaries; \"cpchsim results {}\" lists them with how to reproduce each\n",
            flagged_runs, db.string());
    // The status follows from what is stored for the study's points. Running the command again
    // when nothing is missing still reports failure if an earlier run failed or is flagged.
    // --quiet hides the answer and the summary line but not the two warnings above.
    return failed_runs > 0 || flagged_runs > 0 ? conventions::exit_statuses::runs_failed
                                               : conventions::exit_statuses::completed;
}

}  // namespace

// Reads the study, opens and records it in the store, runs the rounds and reports. The executor
// belongs to the caller and must outlive the call. With --status the function returns before the
// pool is used or any signal handling is set up.
int study_command(const StudyOptions& options, JobExecutor& pool) {
    const StudyDescription study = read_study(options.file);
    if (!options.status && !options.quiet)
        for (const std::string& warning : study.warnings)
            std::cerr << "cpchsim: warning: " << warning << '\n';
    const fs::path db = options.db ? fs::path(*options.db) : default_store_path(options.file);
    std::optional<Store> store;
    std::vector<std::int64_t> ids;
    try {
        if (options.status) {
            // --status runs nothing and changes nothing: it may look on
            // while a study runs, and on a store it may not write.
            std::error_code ec;
            // A symbolic link whose target is gone does not count as existing. The second test
            // catches it, so that opening it is still tried instead of reporting a study that was
            // not yet begun. The error_code keeps both tests from throwing.
            if (fs::exists(db, ec) || fs::is_symlink(db, ec)) {
                store.emplace(db, Store::Mode::ReadOnly);
                store->check();
            }
            // Without a store file `store` is empty here, and the study is shown with its runs
            // still missing.
            print_status(store, study);
            return conventions::exit_statuses::completed;
        }
        store.emplace(db, Store::Mode::Create);
        store->check();  // a damaged store is refused before anything is written or run
        // Gives an id for each point of the study. From here on, ids and targets are matched by
        // index.
        ids = store->record_study(study);
    } catch (const StudyChanged& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return conventions::exit_statuses::refused;
    } catch (const StoreError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return conventions::exit_statuses::refused;
    }
    // The first SIGINT or SIGTERM ends the wait for the workers (poll is not
    // restarted) and stops the study; a second ends the program at once.
    const run_output::StopOnSignals signals;
    // --quiet is tested first and so wins over a terminal. stderr is the stream asked about
    // because the progress is written there, so sending stdout to a file does not change the form
    // of the progress.
    StudyProgress progress(options.quiet                ? StudyProgress::Mode::None
                           : isatty(STDERR_FILENO) == 1 ? StudyProgress::Mode::Terminal
                                                        : StudyProgress::Mode::Lines,
                           options.progress_every);
    Tally tally;
    // The starting point for a fixed study or a precision target: the same number of replications
    // at each point. A search replaces the whole list just below.
    std::vector<std::int64_t> targets(ids.size(), study.replications);
    // A search picks the points and replications from what is stored, so a
    // resumed study goes on where it stopped.
    if (study.search) targets = search_targets(*store, study, ids);
    bool finished = true;
    try {
        finished = run_rounds(options, study, *store, ids, targets, pool, signals, progress, tally);
    } catch (const StoreError& error) {
        // A full disk or a store that cannot be written: what was committed
        // before is whole and kept.
        progress.clear();
        std::cerr << fmt::format(
            "cpchsim: the study stopped: the store could not be written: {}. The runs committed before "
            "are kept; make room (or give another --db) and run the same command again to run the rest.\n",
            error.what());
        return conventions::exit_statuses::study_cut_short;
    }
    // Comes before the test for an interruption, so a stopped study also lists the failures it
    // met.
    print_failures(tally);
    if (!finished) {
        std::cerr << fmt::format(
            "cpchsim: interrupted; {} runs were stored in {}. Run the same command again to "
            "run the rest.\n",
            tally.done, db.string());
        // The same status is returned whichever of the two signals stopped the study.
        return conventions::exit_statuses::interrupted_by_sigint;
    }
    return report_end(options, study, *store, db, ids, targets, tally);
}

// ---- Results ----------------------------------------------------------------------

namespace {

std::string number_text(double value) { return run_output::format_number(value); }

bool is_flagged(const StoredRun& run) { return standing(run.status, run.audit_ok) == RunStanding::Flagged; }

nlohmann::json value_json(const ParameterValue& value) {
    // Each alternative of the variant is converted by its own type, so a number stays a JSON
    // number and does not become text.
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

// JSON has no form for NaN or infinity, so such a value becomes null and the field stays present.
nlohmann::json number_json(double value) {
    if (std::isfinite(value)) return value;
    return nullptr;
}

using Table = std::vector<std::vector<std::string>>;

// `study`: when given, a first column "study" with it in every row (the
// rows of several stores).
std::string render(Table table, const std::string& format, std::size_t numeric_from,
                   const std::string& study = {}, bool plain_names = false) {
    // The header is renamed before the "study" column goes in, so that column's name is not put
    // through the renaming.
    if (plain_names && !table.empty()) table.front() = plain_column_names(table.front());
    // Row 0 is the header and gets the column's name; the other rows get the label. The text
    // columns have grown by one, so numeric_from moves along, as otherwise the last text column
    // would be aligned to the right.
    if (!study.empty()) {
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i].insert(table[i].begin(), i == 0 ? "study" : study);
        ++numeric_from;
    }
    std::string out;
    if (format == "csv") {
        for (const auto& row : table) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) out += ',';
                out += run_output::csv_field(row[i]);
            }
            out += '\n';
        }
        return out;
    }
    // Each width is that of the longest cell in the column, the header included. The list grows as
    // longer rows turn up, so the rows need not have equal lengths.
    std::vector<std::size_t> widths;
    for (const auto& row : table)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto& row : table) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line += "  ";
            // Columns before numeric_from are aligned to the left and the rest to the right. With
            // numeric_from = 2, columns 0 and 1 are text and column 2 is the first number.
            line += i >= numeric_from ? fmt::format("{:>{}}", row[i], widths[i])
                                      : fmt::format("{:<{}}", row[i], widths[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    return out;
}

// The rows' names as plain_column_names gives them.
nlohmann::json with_plain_names(const nlohmann::json& rows) {
    nlohmann::json renamed = nlohmann::json::array();
    for (const auto& row : rows) {
        std::vector<std::string> names;
        for (const auto& [name, value] : row.items()) names.push_back(name);
        // The names of a row are converted together and used by position. That works because both
        // loops go through the same unchanged object and so meet its members in the same order.
        const auto plain = plain_column_names(names);
        nlohmann::json object = nlohmann::json::object();
        std::size_t i = 0;
        for (const auto& [name, value] : row.items()) object[plain[i++]] = value;
        renamed.push_back(std::move(object));
    }
    return renamed;
}

}  // namespace

namespace {
// Each store's name in the study column: --label, or its file's name
// without the extension.
std::vector<std::string> store_labels(const ResultsOptions& options) {
    // Labels are matched to stores by position, so a partial list is refused. No labels at all is
    // allowed, and the file names are used then.
    if (!options.labels.empty() && options.labels.size() != options.dbs.size())
        throw conventions::OptionError(
            "--label", fmt::format("{} labels for {} stores: give one per store, in their order",
                                   options.labels.size(), options.dbs.size()));
    std::vector<std::string> labels = options.labels;
    if (labels.empty())
        for (const auto& db : options.dbs) labels.push_back(fs::path(db).stem().string());
    // The label is what tells the stores' rows apart in joined output. File names can clash as
    // well: a/run.db and b/run.db would both be called "run".
    for (std::size_t i = 0; i < labels.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (labels[i] == labels[j])
                throw conventions::OptionError("--label",
                                               fmt::format("two stores are named \"{}\": give each its own "
                                                           "--label",
                                                           labels[i]));
    return labels;
}

// Declared ahead because results_command calls it and its definition comes near the end. It fills
// `printed` instead of writing to stdout, which lets the caller join several stores.
int print_results(const ResultsOptions& options, const std::string& db, const std::string& label,
                  std::string& printed);
std::string combined(const std::vector<std::string>& outputs, const std::vector<std::string>& labels,
                     const std::string& format);
}  // namespace

namespace {

// The outputs of several stores as one: CSV rows under one header (the
// stores must have the same columns), JSON rows in one list, each with its
// "study" (a summary: one object per store), tables one after another.
std::string combined(const std::vector<std::string>& outputs, const std::vector<std::string>& labels,
                     const std::string& format) {
    std::string text;
    if (format == "json") {
        nlohmann::json all = nlohmann::json::array();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // A store that holds no study yet gives an empty output. It is passed over, since an
            // empty text cannot be parsed as JSON.
            if (outputs[i].empty()) continue;
            auto part = nlohmann::json::parse(outputs[i]);
            // The per-point, comparison and per-run forms are arrays, whose rows are put one by
            // one into the common list. The summary is a single object and stays whole. Either way
            // the label is added here, as the JSON writers leave it out.
            if (part.is_array()) {
                for (auto& row : part) {
                    row["study"] = labels[i];
                    all.push_back(std::move(row));
                }
            } else {
                part["study"] = labels[i];
                all.push_back(std::move(part));
            }
        }
        return all.dump(2) + "\n";
    }
    std::string header;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& out = outputs[i];
        if (out.empty()) continue;
        if (format == "table" || format == "latex") {
            text += (text.empty() ? "" : "\n") + out;
            continue;
        }
        // The header line with its newline. Keeping the newline lets the part after it be appended
        // as it is when the headers agree.
        const std::string first = out.substr(0, out.find('\n') + 1);
        if (header.empty()) {
            header = first;
            text += out;
        } else if (first != header) {
            // Rows under a header that does not fit them would be misread, so different columns
            // are an error. The newline is cut from both headers for the message.
            throw UnknownName(
                fmt::format("the stores have different columns (their varied keys differ?): {} "
                            "against {}",
                            header.substr(0, header.size() - 1), first.substr(0, first.size() - 1)));
        } else {
            // The header is already in the text from the first store, so the rows alone are added.
            text += out.substr(first.size());
        }
    }
    return text;
}

// The stores' varied keys and points, before anything is printed: several
// stores are summarised together only when they vary the same keys (in
// every format alike), and a --where value no store's point has is refused.
// (The full check of each store is print_results()'s, made once.)
void check_stores_and_filters(const ResultsOptions& options) {
    // A single store without --where has nothing to compare or look up, so it is not opened an
    // extra time.
    if (options.dbs.size() < 2 && options.where.empty()) return;
    // The first store that holds a study, with its path and keys; the later ones are compared with
    // it. Stores that are absent or still without a study do not count.
    std::optional<std::pair<std::string, std::vector<std::string>>> first;
    std::vector<std::vector<ParameterValue>> points;
    for (const auto& db : options.dbs) {
        std::error_code ec;
        if (!fs::exists(db, ec)) continue;  // said by print_results
        const Store store(db, Store::Mode::ReadOnly);
        // The keys and the points must belong together even while a study is still writing to the
        // store.
        const Store::ReadSnapshot snapshot(store);
        if (!store.has_study()) continue;
        const auto keys = store.study().keys;
        if (!first) {
            first.emplace(db, keys);
        } else if (keys != first->second) {
            const auto list = [](const std::vector<std::string>& k) {
                return k.empty() ? std::string("none") : conventions::quoted_list(k);
            };
            throw UnknownName(
                fmt::format("{} and {} vary different keys ({}; {}): the results of several "
                            "stores are shown together only for stores of one family, the "
                            "same varied keys; give them one at a time",
                            first->first, db, list(first->second), list(keys)));
        }
        // The points of all the stores are pooled, so a --where value need occur in just one of
        // them. With values 1 and 2 in one store and 3 in another, asking for 3 is accepted.
        for (auto& point : store.point_status(0)) points.push_back(std::move(point.values));
    }
    // Without any study there are no keys to read the filters against; print_results then says
    // what is wrong with each store.
    if (!first) return;
    const auto filters = parse_filters(first->second, options.where);
    // filters[i] was read from options.where[i], so the error can quote the text as the user gave
    // it.
    for (std::size_t i = 0; i < filters.size(); ++i)
        require_stored_value(first->second, points, filters[i], "--where", options.where[i]);
}

}  // namespace

// Each store's output is collected before anything goes to stdout, so an error in a later store
// leaves no half-written table behind. The first status other than 0 ends the loop.
int results_command(const ResultsOptions& options) {
    try {
        const auto labels = store_labels(options);
        check_stores_and_filters(options);
        std::vector<std::string> outputs;
        for (std::size_t i = 0; i < options.dbs.size(); ++i) {
            std::string printed;
            const int status = print_results(options, options.dbs[i],
                                             options.dbs.size() > 1 ? labels[i] : std::string(), printed);
            if (status != 0) return status;
            outputs.push_back(std::move(printed));
        }
        // A single store's output goes out unchanged and without a study column, because its label
        // was passed as empty above.
        const std::string text =
            options.dbs.size() == 1 ? outputs.front() : combined(outputs, labels, options.format);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return conventions::exit_statuses::completed;
    } catch (const StoreError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return conventions::exit_statuses::refused;
    } catch (const UnknownName& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return conventions::exit_statuses::refused;
    }
}

namespace {

void add_key_values(nlohmann::json& row, const std::vector<std::string>& keys,
                    const std::vector<ParameterValue>& values) {
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) row[keys[i]] = value_json(values[i]);
}

std::vector<std::string> key_texts(const std::vector<ParameterValue>& values) {
    std::vector<std::string> texts;
    for (const auto& v : values) texts.push_back(value_text(v));
    return texts;
}

}  // namespace

// Writes one row per summary row, that is per point, process and scalar, as CSV or as an aligned
// table. The JSON form of the same rows is made by summary_json_text.
std::string summary_rows_text(const Summary& summary, const std::string& format, const std::string& study,
                              bool plain_names) {
    Table table;
    std::vector<std::string> header = summary.keys;
    header.insert(header.end(),
                  {"process", "scalar", "n", "mean", "stddev", "half_width", "confidence", "flagged"});
    table.push_back(header);
    for (const auto& r : summary.rows) {
        std::vector<std::string> row;
        for (const auto& v : r.values) row.push_back(value_text(v));
        row.insert(row.end(),
                   {r.process, r.scalar, std::to_string(r.n), number_text(r.mean), number_text(r.stddev),
                    number_text(r.half_width), number_text(r.confidence), std::to_string(r.flagged)});
        table.push_back(std::move(row));
    }
    // The process and scalar columns are text like the keys. With 2 keys the first four columns
    // are aligned to the left, and `n` at index 4 is the first on the right.
    return render(table, format, summary.keys.size() + 2, study, plain_names);
}

// Writes one row per point with two columns for each quantity, its mean and its half-width. The
// cells of a row are in the order of table.quantities, which is what ties them to the column
// names.
std::string point_table_text(const PointTable& table, const std::string& format, const std::string& study,
                             bool plain_names) {
    // `study` is not used in this form: when several stores are shown, combined() adds the label
    // to each row.
    if (format == "json") {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : table.rows) {
            nlohmann::json row = nlohmann::json::object();
            add_key_values(row, table.keys, r.values);
            row["n"] = r.n;
            for (std::size_t q = 0; q < table.quantities.size(); ++q) {
                const std::string column = column_name(table.quantities[q]);
                row[column] = number_json(r.cells[q].mean);
                row[column + "_half_width"] = number_json(r.cells[q].half_width);
            }
            rows.push_back(row);
        }
        return (plain_names ? with_plain_names(rows) : rows).dump(2) + "\n";
    }
    Table out;
    std::vector<std::string> header = table.keys;
    header.push_back("n");
    for (const auto& q : table.quantities) {
        header.push_back(column_name(q));
        header.push_back(column_name(q) + "_half_width");
    }
    out.push_back(header);
    for (const auto& r : table.rows) {
        auto row = key_texts(r.values);
        row.push_back(std::to_string(r.n));
        for (const auto& cell : r.cells) {
            // The table form rounds the mean and the half-width together, for reading. CSV gets
            // both through number_text, for further calculation.
            if (format == "table") {
                const auto text = rounded(cell.mean, cell.half_width);
                row.insert(row.end(), {text.mean, text.half_width});
            } else {
                row.insert(row.end(), {number_text(cell.mean), number_text(cell.half_width)});
            }
        }
        out.push_back(std::move(row));
    }
    return render(out, format, table.keys.size(), study, plain_names);
}

namespace {

// Stands for an interval that does not exist. In JSON it becomes null through number_json.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Declared ahead because both comparison forms below append these notes to their tables.
std::string comparison_notes(const Comparison& comparison, const std::vector<std::string>& keys);

// --compare --long: one row per point and quantity.
std::string long_comparison_text(const Comparison& comparison, const std::vector<std::string>& keys,
                                 const std::string& format, const std::string& study, bool plain_names) {
    const auto method = [](const Difference& d) { return d.paired ? "paired" : "welch"; };
    if (format == "json") {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& d : comparison.rows) {
            nlohmann::json row = nlohmann::json::object();
            add_key_values(row, keys, d.values);
            // The JSON rows also carry the baseline value and baseline_n, which the CSV and table
            // columns do not have.
            row.update({{"measure", column_name(d.quantity)},
                        {"baseline", comparison.baseline},
                        {"method", method(d)},
                        {"n", d.n},
                        {"baseline_n", d.baseline_n},
                        {"mean", number_json(d.mean)},
                        {"baseline_mean", number_json(d.baseline)},
                        {"difference", number_json(d.difference)},
                        {"half_width", number_json(d.half_width)}});
            rows.push_back(row);
        }
        return (plain_names ? with_plain_names(rows) : rows).dump(2) + "\n";
    }
    Table out;
    std::vector<std::string> header = keys;
    header.insert(header.end(),
                  {"measure", "method", "n", "mean", "baseline_mean", "difference", "half_width"});
    out.push_back(header);
    for (const auto& d : comparison.rows) {
        auto row = key_texts(d.values);
        row.insert(row.end(), {column_name(d.quantity), method(d), std::to_string(d.n)});
        if (format == "table") {
            const auto difference = rounded(d.difference, d.half_width);
            // The means at the difference's precision: they are read against it.
            const auto at = rounded(d.mean, d.half_width);
            const auto base = rounded(d.baseline, d.half_width);
            row.insert(row.end(), {at.mean, base.mean, difference.mean, difference.half_width});
        } else {
            row.insert(row.end(), {number_text(d.mean), number_text(d.baseline), number_text(d.difference),
                                   number_text(d.half_width)});
        }
        out.push_back(std::move(row));
    }
    // The two text columns after the keys are the measure and the method. The notes are added to
    // the table form alone, since in CSV they would be read as rows.
    return render(out, format, keys.size() + 2, study, plain_names) +
           (format == "table" ? comparison_notes(comparison, keys) : "");
}

// --compare: one row per point, its keys, n, method and G, then each
// quantity's difference and half-width.
std::string comparison_text(const Comparison& comparison, const std::vector<std::string>& keys,
                            const std::vector<Quantity>& quantities, const PointLoads& loads,
                            const std::string& format, const std::string& study, bool plain_names) {
    const auto rows = comparison_rows(comparison, quantities);
    // The G columns are there for the whole output or not at all, so the rows keep the same
    // length. A point without a load of its own gets NaN from load_of.
    const bool with_load = !loads.empty();
    const auto load_of = [&](std::int64_t point_id) {
        const auto found = loads.find(point_id);
        return found == loads.end() ? Interval{0, not_a_number, not_a_number, not_a_number} : found->second;
    };
    if (format == "json") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : rows) {
            nlohmann::json row = nlohmann::json::object();
            add_key_values(row, keys, r.values);
            row.update({{"baseline", comparison.baseline}, {"method", r.method}, {"n", r.n}});
            if (with_load) {
                row["G"] = number_json(load_of(r.point_id).mean);
                row["G_half_width"] = number_json(load_of(r.point_id).half_width);
            }
            for (std::size_t q = 0; q < quantities.size(); ++q) {
                const std::string column = column_name(quantities[q]);
                // Null where this point has no difference for the quantity. The columns are still
                // written, with null values, so each row has the same fields.
                const Difference* d = r.cells[q];
                row[column + "_difference"] = number_json(d ? d->difference : not_a_number);
                row[column + "_difference_half_width"] = number_json(d ? d->half_width : not_a_number);
            }
            list.push_back(row);
        }
        return (plain_names ? with_plain_names(list) : list).dump(2) + "\n";
    }
    Table out;
    std::vector<std::string> header = keys;
    header.insert(header.end(), {"method", "n"});
    if (with_load) header.insert(header.end(), {"G", "G_half_width"});
    for (const auto& q : quantities) {
        header.push_back(column_name(q) + "_difference");
        header.push_back(column_name(q) + "_difference_half_width");
    }
    out.push_back(header);
    // One place for the rounding rule, used for the load and the differences: full numbers in CSV,
    // rounded pairs in the table. The return type is spelled out because a lambda cannot deduce
    // one from a braced list.
    const auto cell = [&](double mean, double half_width) -> std::array<std::string, 2> {
        if (format != "table") return {number_text(mean), number_text(half_width)};
        const auto text = rounded(mean, half_width);
        return {text.mean, text.half_width};
    };
    for (const auto& r : rows) {
        auto row = key_texts(r.values);
        row.insert(row.end(), {r.method, std::to_string(r.n)});
        if (with_load) {
            const auto [mean, half_width] = cell(load_of(r.point_id).mean, load_of(r.point_id).half_width);
            row.insert(row.end(), {mean, half_width});
        }
        for (const auto* d : r.cells) {
            const auto [mean, half_width] =
                d ? cell(d->difference, d->half_width) : cell(not_a_number, not_a_number);
            row.insert(row.end(), {mean, half_width});
        }
        out.push_back(std::move(row));
    }
    // Just the method is text after the keys, so `n` is the first column aligned to the right.
    return render(out, format, keys.size() + 1, study, plain_names) +
           (format == "table" ? comparison_notes(comparison, keys) : "");
}

// Below a comparison's table: what the difference is, Welch's intervals and
// the points without a baseline.
std::string comparison_notes(const Comparison& comparison, const std::vector<std::string>& keys) {
    // comparison.key is an index into `keys`. With keys a and b, index 1 and baseline 0, the line
    // reads "where b = 0". The leading newline sets the notes apart from the table.
    std::string text =
        fmt::format("\ndifference: the point's mean minus the mean where {} = {}, the other keys the same\n",
                    keys[comparison.key], comparison.baseline);
    // Said once if at least one row is unpaired; the method column shows which rows it applies to.
    if (std::any_of(comparison.rows.begin(), comparison.rows.end(),
                    [](const Difference& d) { return !d.paired; }))
        text +=
            "welch: fewer than two replications of the two points share a seed, so the interval is "
            "Welch's over the two points' runs, not paired\n";
    for (const auto& values : comparison.unmatched)
        text += fmt::format("no baseline point for {}\n", point_text(keys, values));
    return text;
}

// The summary's table form: the per-point measures first (rounded, as
// --measures prints them; --scalar's quantities instead when given), then
// with --scalars every scalar's row.
std::string summary_table_text(const ResultsOptions& options, const Summary& summary,
                               const std::vector<PointFilter>& filters, const std::string& label) {
    // Without --scalar the measures shown are the derived quantities found in the summary; with it
    // they are the named scalars, and an error about a name refers to that option.
    const auto quantities = options.scalars.empty() ? derived_quantities(summary)
                                                    : resolve_names(summary, options.scalars, "--scalar");
    std::string text =
        point_table_text(point_table(summary, quantities, filters), "table", label, options.plain_names);
    if (options.all_scalars)
        return text + "\n" + summary_rows_text(summary, "table", label, options.plain_names);
    return text + "\n(each model's scalars per point: --scalars; every digit: --format csv or json)\n";
}

std::string measures_text(const ResultsOptions& options, const Summary& summary,
                          const std::vector<Quantity>& quantities, const std::vector<PointFilter>& filters,
                          const std::string& label) {
    const auto table = point_table(summary, quantities, filters);
    if (options.format == "latex") return measures_latex(table, summary.labels, options.confidence, label);
    return point_table_text(table, options.format, label, options.plain_names);
}

// Per point, the offered load's interval, when the store has it.
PointLoads point_loads(const Summary& summary) {
    // An empty result tells comparison_text to leave out the G columns. That happens when the
    // summary has no derived offered load.
    PointLoads loads;
    const Quantity load{derived_process, measure::offered_load};
    const auto derived = derived_quantities(summary);
    if (std::find(derived.begin(), derived.end(), load) == derived.end()) return loads;
    // The table is made with a single quantity, so each row's first cell is the load's interval.
    for (const auto& row : point_table(summary, {load}).rows) loads[row.point_id] = row.cells.front();
    return loads;
}

std::string compared_text(const ResultsOptions& options, const Store& store, const Summary& summary,
                          const std::vector<Quantity>& quantities, const std::vector<PointFilter>& filters,
                          const std::string& label) {
    const auto comparison = compare(store, summary, *options.compare, quantities, filters, options.confidence,
                                    options.include_flagged);
    // --long has no LaTeX form: with that format the comparison is written with one row per point
    // as usual. The loads are looked up after this test because the long form does not show them.
    if (options.long_compare && options.format != "latex")
        return long_comparison_text(comparison, summary.keys, options.format, label, options.plain_names);
    const auto loads = point_loads(summary);
    if (options.format == "latex")
        return comparison_latex(comparison, summary.keys, summary.labels, quantities, loads,
                                options.confidence, label);
    return comparison_text(comparison, summary.keys, quantities, loads, options.format, label,
                           options.plain_names);
}

// The options of `results` that cannot go together, refused before the
// store is opened.
void check_results_options(const ResultsOptions& options) {
    if (options.format != "table" && options.format != "csv" && options.format != "json" &&
        options.format != "latex")
        throw conventions::OptionError(
            "--format", fmt::format("\"{}\" is not one of table, csv, json, latex", options.format));
    if (options.format == "latex" && !options.measures && !options.compare)
        throw conventions::OptionError(
            "--format", "latex is the form of the per-point tables: give --measures or --compare");
    if (options.all_scalars && options.format != "table")
        throw conventions::OptionError("--scalars",
                                       "is a part of the table form; csv and json have every scalar");
    if (options.all_scalars && (options.measures || options.compare || options.runs))
        throw conventions::OptionError("--scalars",
                                       "is a part of the summary: give it without --measures, "
                                       "--compare or --runs");
    if (options.long_compare && !options.compare)
        throw conventions::OptionError("--long", "is a form of --compare: give --compare KEY=BASELINE");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well. Both ends are excluded: 0.95 passes, while 1 and 95 do not.
    if (!(options.confidence > 0.0 && options.confidence < 1.0))
        throw conventions::OptionError("--confidence",
                                       fmt::format("{} must lie between 0 and 1", options.confidence));
}

// `results --runs`: one row per run, process and scalar.
std::string run_rows_text(const ResultsOptions& options, const Store& store, const StoredStudy& study,
                          const std::vector<PointFilter>& filters, const std::string& label) {
    std::string printed;
    auto rows = run_values(store);
    std::vector<Quantity> wanted;
    // The summary is made here to resolve names, and flagged runs are included in it. The listing
    // shows those runs too, so a scalar that just they wrote must be found.
    if (!options.scalars.empty())
        wanted = resolve_names(summarize(store, options.confidence, true), options.scalars, "--scalar");
    // A row stays when its point passes the filters and, if scalars were named, its process and
    // scalar are among them. An empty `wanted` means that no name was given and so excludes
    // nothing.
    std::erase_if(rows, [&](const RunValueRow& r) {
        return !kept(filters, r.run.values) ||
               (!wanted.empty() &&
                std::find(wanted.begin(), wanted.end(), Quantity{r.process, r.scalar}) == wanted.end());
    });
    if (options.format == "json") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : rows) {
            nlohmann::json row{{"run", r.run.run_id},
                               {"replication", r.run.replication},
                               {"seed", r.run.seed},
                               {"status", std::string(to_string(r.run.status))}};
            // Each run must carry a value for every key of the study, in the same order, as the
            // index is not checked against the run's values.
            for (std::size_t i = 0; i < study.keys.size(); ++i)
                row[study.keys[i]] = value_json(r.run.values[i]);
            row["process"] = r.process;
            row["scalar"] = r.scalar;
            row["value"] = number_json(r.value);
            row["flagged"] = is_flagged(r.run);
            list.push_back(row);
        }
        printed = (options.plain_names ? with_plain_names(list) : list).dump(2) + "\n";
    } else {
        Table table;
        std::vector<std::string> header{"run", "replication", "seed", "status"};
        header.insert(header.end(), study.keys.begin(), study.keys.end());
        header.insert(header.end(), {"process", "scalar", "value", "flagged"});
        table.push_back(header);
        for (const auto& r : rows) {
            std::vector<std::string> row{std::to_string(r.run.run_id), std::to_string(r.run.replication),
                                         std::to_string(r.run.seed), std::string(to_string(r.run.status))};
            for (const auto& v : r.run.values) row.push_back(value_text(v));
            row.insert(row.end(), {r.process, r.scalar, number_text(r.value), is_flagged(r.run) ? "1" : "0"});
            table.push_back(std::move(row));
        }
        // Passing the full column count makes no column count as numeric, so all of them are
        // aligned to the left.
        printed = render(table, options.format, header.size(), label, options.plain_names);
    }
    return printed;
}

// The summary as JSON, with the search's answers where the study has one.
std::string summary_json_text(const ResultsOptions& options, const Store& store, const StoredStudy& study,
                              const Summary& summary) {
    // Builds one object with the summary rows, the flagged and failed runs, the flagged counts per
    // point and the state of the precision targets. A reader gets the warnings of the table form
    // in the same document.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : summary.rows) {
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t i = 0; i < summary.keys.size(); ++i) row[summary.keys[i]] = value_json(r.values[i]);
        row.update({{"process", r.process},
                    {"scalar", r.scalar},
                    {"n", r.n},
                    {"mean", number_json(r.mean)},
                    {"stddev", number_json(r.stddev)},
                    {"half_width", number_json(r.half_width)},
                    {"confidence", r.confidence},
                    {"flagged", r.flagged}});
        rows.push_back(row);
    }
    nlohmann::json flagged = nlohmann::json::array();
    // summary.flagged lists failed runs as well as flagged ones, and "failed" tells them apart.
    for (const auto& f : summary.flagged)
        flagged.push_back({{"run", f.run.run_id},
                           {"replication", f.run.replication},
                           {"status", std::string(to_string(f.run.status))},
                           {"failed", f.standing == RunStanding::Failed},
                           {"why", f.why},
                           {"command_line", f.run.command_line}});
    nlohmann::json precision = nlohmann::json::array();
    for (const auto& p : summary.precision) {
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t i = 0; i < summary.keys.size(); ++i) row[summary.keys[i]] = value_json(p.values[i]);
        row.update(
            {{"replications", p.replications}, {"reached", p.reached}, {"stopped_at_max", p.stopped_at_max}});
        precision.push_back(row);
    }
    nlohmann::json per_point = nlohmann::json::array();
    for (const auto& p : summary.flagged_per_point) {
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t i = 0; i < summary.keys.size() && i < p.values.size(); ++i)
            row[summary.keys[i]] = value_json(p.values[i]);
        row["flagged"] = p.flagged;
        per_point.push_back(row);
    }
    // plain_names applies to the summary rows; the key names in the other lists stay as the study
    // has them.
    nlohmann::json document{{"summary", options.plain_names ? with_plain_names(rows) : rows},
                            {"include_flagged", summary.include_flagged},
                            {"flagged_per_point", per_point},
                            {"flagged", flagged},
                            {"precision", precision}};
    // The "search" member is there just for a study with a search, so a reader has to test for it.
    if (const auto search = stored_search(study))
        document["search"] = search_answers_json(store, *search, study.keys);
    return document.dump(2) + "\n";
}

// What the table form says below the summary: precision, flagged runs.
std::string summary_notes_text(const Summary& summary) {
    // Each section appears when it has something to say, so a study without precision targets,
    // flagged or failed runs adds an empty text.
    std::string printed;
    if (!summary.precision.empty()) {
        printed += "\nprecision\n";
        for (const auto& p : summary.precision)
            printed += fmt::format(
                "  {}: {} replications, {}\n", point_text(summary.keys, p.values), p.replications,
                p.reached ? "target reached" : (p.stopped_at_max ? "stopped at max" : "target not reached"));
    }
    if (summary.flagged_runs > 0) {
        printed += summary.include_flagged ? fmt::format(
                                                 "\n{} flagged runs are counted in the rows above "
                                                 "(--include-flagged), per point:\n",
                                                 summary.flagged_runs)
                                           : fmt::format(
                                                 "\n{} flagged runs are left out of the rows above "
                                                 "(--include-flagged counts them), per point:\n",
                                                 summary.flagged_runs);
        for (const auto& p : summary.flagged_per_point)
            printed += fmt::format("  {}: {}\n", point_text(summary.keys, p.values), p.flagged);
    }
    // This list also has the failed runs, so it can be longer than the flagged count above, and it
    // can appear when that count is 0.
    if (!summary.flagged.empty()) {
        printed += "\nflagged and failed runs\n";
        for (const auto& f : summary.flagged)
            printed += fmt::format("  run {} ({}, replication {}): {}\n    reproduce with: {}\n",
                                   f.run.run_id, point_text(summary.keys, f.run.values), f.run.replication,
                                   f.why, f.run.command_line);
    }
    return printed;
}

int print_results(const ResultsOptions& options, const std::string& db, const std::string& label,
                  std::string& printed) {
    check_results_options(options);
    std::error_code ec;
    if (!fs::exists(db, ec)) throw scenario::ScenarioError({db}, "no such study store");
    const Store store(db, Store::Mode::ReadOnly);
    // One read transaction: runs and their rows as of one moment, also while
    // a study is still committing to the store.
    const Store::ReadSnapshot snapshot(store);
    if (!store.has_study()) {
        // A coordinator that has just made the store records the study next.
        std::cerr << fmt::format(
            "cpchsim: {} holds no study yet: a study is being created in it, or none was started; no run "
            "is stored\n",
            db);
        // `printed` stays empty and the status is that of success, so with several stores the
        // others are still shown and combined() passes over this one.
        return conventions::exit_statuses::completed;
    }
    store.check();
    const StoredStudy study = store.study();
    const auto filters = parse_filters(study.keys, options.where);
    // Leaves before the summary is made for all the points, as the per-run rows come straight from
    // the stored values.
    if (options.runs) {
        printed = run_rows_text(options, store, study, filters, label);
        return conventions::exit_statuses::completed;
    }

    // Not const, because the rows are narrowed further down. The per-point forms get it whole
    // together with the filters, so a comparison has the full summary to work from.
    Summary summary = summarize(store, options.confidence, options.include_flagged);
    if (options.measures || options.compare) {
        const auto quantities = options.scalars.empty() ? derived_quantities(summary)
                                                        : resolve_names(summary, options.scalars, "--scalar");
        printed = options.compare ? compared_text(options, store, summary, quantities, filters, label)
                                  : measures_text(options, summary, quantities, filters, label);
        // Goes to stderr, so that CSV, JSON or LaTeX on stdout can be passed on to another program
        // as it is.
        if (summary.flagged_runs > 0)
            std::cerr << fmt::format("cpchsim: {} flagged runs are {}; the summary lists them\n",
                                     summary.flagged_runs,
                                     summary.include_flagged ? "counted in" : "left out");
        return conventions::exit_statuses::completed;
    }
    // Narrows the rows alone. The flagged runs, their counts and the precision entries still cover
    // the whole study, whatever --where or --scalar asks for.
    if (!options.scalars.empty() || !filters.empty()) {
        const auto wanted = options.scalars.empty() ? std::vector<Quantity>{}
                                                    : resolve_names(summary, options.scalars, "--scalar");
        // Drops a row outside the filters, and with --scalar also one whose process and scalar
        // were not named. If names are given for two scalars, a point with five keeps two rows.
        std::erase_if(summary.rows, [&](const SummaryRow& r) {
            return !kept(filters, r.values) ||
                   (!wanted.empty() &&
                    std::find(wanted.begin(), wanted.end(), Quantity{r.process, r.scalar}) == wanted.end());
        });
    }
    if (options.format == "json") {
        printed = summary_json_text(options, store, study, summary);
    } else {
        printed = options.format == "table"
                      ? summary_table_text(options, summary, filters, label)
                      : summary_rows_text(summary, options.format, label, options.plain_names);
        if (options.format == "table") {
            if (const auto search = stored_search(study))
                printed += "\n" + search_answers_text(store, *search, study.keys);
            printed += summary_notes_text(summary);
        }
    }
    // The table form has these runs in its notes; the other forms get a hint on stderr. The first
    // number counts failed and flagged runs together, the second the flagged ones.
    if (options.format != "table" && !summary.flagged.empty())
        std::cerr << fmt::format("cpchsim: {} runs are flagged or failed ({} {}); see the table format\n",
                                 summary.flagged.size(), summary.flagged_runs,
                                 summary.include_flagged ? "flagged counted in" : "flagged left out");
    return conventions::exit_statuses::completed;
}

}  // namespace

}  // namespace cpchsim::study
