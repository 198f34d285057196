#include <cpchsim/study/study_commands.hpp>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/run_output/interrupts.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/text_match.hpp>
#include <cpchsim/study/commit_queue.hpp>
#include <cpchsim/study/job_executor.hpp>
#include <cpchsim/study/results.hpp>
#include <cpchsim/study/store.hpp>
#include <cpchsim/study/study.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::study {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

std::string point_text(const std::vector<std::string>& keys, const std::vector<ParameterValue>& values) {
    std::string text;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        text += fmt::format("{}{}={}", i ? ", " : "", keys[i], value_text(values[i]));
    return text.empty() ? "(the one point)" : text;
}

Job make_job(const StudyDescription& study, const RunKey& key) {
    const Point& point = study.points[key.point_index];
    Job job;
    job.point_id = key.point_id;
    job.point_key = point_key(study, point);
    for (std::size_t i = 0; i < study.keys.size(); ++i)
        job.parameters.push_back({study.keys[i], point.values[i]});
    job.replication = key.replication;
    job.seed = replication_seed(study.seed, key.replication);
    job.scenario_text = study.scenario_text;
    job.scenario_origin = study.file;
    job.base_dir = study.base_dir.string();
    job.timeout = study.timeout;
    job.command_line = reproducing_command(study, point, job.seed);
    return job;
}

std::string clock_text(double seconds) {
    const auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The batch progress line on a terminal, redrawn in place.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
    void update(std::size_t done, std::size_t total, std::size_t failed, std::size_t flagged,
                bool force = false) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
        const std::string left = rate > 0.0 ? clock_text(static_cast<double>(total - done) / rate) : "--";
        std::fprintf(stderr, "\r\x1b[K%zu of %zu runs  %zu failed  %zu flagged  %.1f runs/s  %s left", done,
                     total, failed, flagged, rate, left.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_{};
};

struct Tally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t flagged = 0;
    std::vector<RunRecord> failures;  // failed and flagged runs, as they came
};

// Runs the runs through the executor and stores each record as it comes, on the
// commit queue's thread: this one goes on reading records and handing out
// jobs meanwhile. Returns false when stopped by a signal; either way every
// record received is committed when it returns.
bool run_batch(const StudyDescription& study, const std::vector<RunKey>& runs, Store& store,
               JobExecutor& pool, const app::StopOnSignals& signals, Progress& progress, Tally& tally) {
    std::size_t next = 0;
    bool stopping = false;
    CommitQueue commits(store);
    progress.update(0, runs.size(), tally.failed, tally.flagged, true);
    while ((next < runs.size() && !stopping) || pool.busy() > 0) {
        if (signals.signal() != 0 && !stopping) {
            stopping = true;
            pool.stop();
        }
        if (!stopping && next < runs.size() && !pool.full()) {
            pool.submit(make_job(study, runs[next++]));
            continue;
        }
        auto record = pool.wait(std::chrono::milliseconds(250));
        // The worker that gave the record starts its next job at once.
        if (record && !stopping && signals.signal() == 0 && next < runs.size() && !pool.full())
            pool.submit(make_job(study, runs[next++]));
        if (record && record->status != RunStatus::Interrupted) {
            const RunStanding standing_of_run = standing(record->status, record->audit_ok);
            if (standing_of_run == RunStanding::Failed) ++tally.failed;
            if (standing_of_run == RunStanding::Flagged) ++tally.flagged;
            if (standing_of_run != RunStanding::Sound) tally.failures.push_back(*record);
            commits.push(std::move(*record));
        }
        // Stored runs only: what the line counts is in the store.
        progress.update(commits.committed(), runs.size(), tally.failed, tally.flagged);
    }
    commits.flush();
    tally.done += commits.committed();
    progress.clear();
    return !stopping;
}

// Per point of the study file: its runs in the store (none when the store
// does not exist yet or has not recorded the point).
std::vector<PointStatus> study_point_status(const std::optional<Store>& store,
                                            const StudyDescription& study) {
    std::vector<PointStatus> points;
    for (const auto& point : study.points) points.push_back({0, point.values, 0, 0, 0, study.replications});
    if (!store) return points;
    const auto ids = store->stored_point_ids(study);
    std::map<std::int64_t, PointStatus> stored;
    for (auto& point : store->point_status(study.replications)) stored[point.point_id] = std::move(point);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto found = stored.find(ids[i]);
        if (ids[i] == 0 || found == stored.end()) continue;
        points[i].done = found->second.done;
        points[i].flagged = found->second.flagged;
        points[i].failed = found->second.failed;
        points[i].missing = found->second.missing;
    }
    return points;
}

void print_status(const std::optional<Store>& store, const StudyDescription& study) {
    std::vector<std::string> keys;
    for (const auto& key : study.keys) keys.push_back(key.text);
    const auto points = study_point_status(store, study);
    std::vector<std::string> labels;
    std::size_t width = std::string_view("point").size();
    for (const auto& point : points) {
        labels.push_back(point_text(keys, point.values));
        width = std::max(width, labels.back().size());
    }
    // The label column is as wide as the longest label, so the counts line up.
    const auto row = [width](std::string_view label, auto a, auto b, auto c, auto d) {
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
    if (study.precision)
        std::cout
            << "(missing counts the precision minimum; more replications may follow where an interval is "
               "wide)\n";
}

// A listed scalar that no run wrote would keep every point short of its
// target up to max: refused once the first runs show what there is.
void check_precision_names(const Store& store, const Precision& precision, const std::string& file) {
    std::vector<std::string> names;
    for (const auto& row : run_values(store)) {
        const std::string name =
            row.process == derived_process ? row.scalar : fmt::format("{}.{}", row.process, row.scalar);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) return;
    for (const auto& wanted : precision.scalars)
        if (std::find(names.begin(), names.end(), wanted) == names.end())
            throw app::ScenarioError({file},
                                     fmt::format("[study.precision] lists \"{}\", which no run wrote{} "
                                                 "The runs so far are kept; correct the name and run "
                                                 "the study again.",
                                                 wanted, app::did_you_mean(wanted, names)));
}

// The flagged runs stored at the given points.
std::int64_t flagged_runs_at(const Store& store, const std::vector<std::int64_t>& ids) {
    const std::set<std::int64_t> wanted(ids.begin(), ids.end());
    std::int64_t flagged = 0;
    for (const auto& point : store.point_status(0))
        if (wanted.count(point.point_id) != 0) flagged += point.flagged;
    return flagged;
}

}  // namespace

int study_command(const StudyOptions& options) {
    const std::size_t jobs = options.jobs.value_or(cores_available());
    if (jobs == 0) throw app::ScenarioError({"--jobs"}, "must be 1 or more");
    LocalExecutor pool(current_executable(), jobs);
    return study_command(options, pool);
}

int study_command(const StudyOptions& options, JobExecutor& pool) {
    const StudyDescription study = read_study(options.file);
    const fs::path db = options.db ? fs::path(*options.db) : default_store_path(options.file);
    std::optional<Store> store;
    std::vector<std::int64_t> ids;
    try {
        if (options.status) {
            // --status runs nothing and changes nothing: it may look on
            // while a study runs, and on a store it may not write.
            std::error_code ec;
            if (fs::exists(db, ec) || fs::is_symlink(db, ec)) {
                store.emplace(db, Store::Mode::ReadOnly);
                store->check();
            }
            print_status(store, study);
            return app::exit_statuses::completed;
        }
        store.emplace(db, Store::Mode::Create);
        store->check();  // a damaged store is refused before anything is written or run
        ids = store->check_study(study);
    } catch (const StudyChanged& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return app::exit_statuses::refused;
    } catch (const StoreError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return app::exit_statuses::refused;
    }
    // The first SIGINT or SIGTERM ends the wait for the workers (poll is not
    // restarted) and stops the study; a second ends the program at once.
    const app::StopOnSignals signals;
    Progress progress(!options.quiet && isatty(STDERR_FILENO) == 1);
    Tally tally;
    std::vector<std::int64_t> targets(ids.size(), study.replications);
    bool retry = options.retry_failed;
    bool finished = true;
    std::size_t rounds = 0;
    std::vector<bool> said_stopped(ids.size(), false);
    try {
        while (true) {
            const auto runs = store->missing_runs(ids, targets, retry);
            retry = false;
            if (!runs.empty() && !options.quiet && rounds > 0)
                std::cerr << fmt::format("cpchsim: precision round {}: {} more runs\n", rounds, runs.size());
            if (!run_batch(study, runs, *store, pool, signals, progress, tally)) {
                finished = false;
                break;
            }
            if (!study.precision) break;
            if (rounds == 0) check_precision_names(*store, *study.precision, study.file);
            for (const std::size_t i : points_without_sound_runs(*store, ids, targets)) {
                if (said_stopped[i]) continue;
                said_stopped[i] = true;
                std::cerr << fmt::format(
                    "cpchsim: precision: {} gets no more replications: none of its {} runs so far succeeded "
                    "soundly (they failed or are flagged, see below), and more would end the same way\n",
                    point_key(study, study.points[i]), targets[i]);
            }
            auto next = next_replications(*store, *study.precision, ids, targets);
            if (next == targets) break;
            targets = std::move(next);
            ++rounds;
        }
    } catch (const StoreError& error) {
        // A full disk or a store that cannot be written: what was committed
        // before is whole and kept.
        progress.clear();
        std::cerr << fmt::format(
            "cpchsim: the study stopped: the store could not be written: {}. The runs committed before "
            "are kept; make room (or give another --db) and run the same command again to run the rest.\n",
            error.what());
        return app::exit_statuses::study_cut_short;
    }
    for (const auto& failure : tally.failures) {
        const bool flagged = !failed(failure.status);
        std::cerr << fmt::format(
            "cpchsim: {}: {} replication {} (seed {}): {}\n", flagged ? "flagged" : "failed",
            failure.point_key, failure.replication, failure.seed,
            failure.audit_ok == 0 ? failure.ended + "; audit: " + failure.audit_note : failure.ended);
        for (const auto& line : failure.end_reason)
            if (line != failure.ended) std::cerr << "    " << line << '\n';
        if (flagged) std::cerr << "    reproduce with: " << failure.command_line << '\n';
    }
    if (!finished) {
        std::cerr << fmt::format(
            "cpchsim: interrupted; {} runs were stored in {}. Run the same command again to "
            "run the rest.\n",
            tally.done, db.string());
        return app::exit_statuses::interrupted_by_sigint;
    }
    // Failed and flagged runs of this study's points, stored now or before.
    const auto failed_runs =
        store->missing_runs(ids, targets, true).size() - store->missing_runs(ids, targets, false).size();
    const std::int64_t flagged_runs = flagged_runs_at(*store, ids);
    if (!options.quiet)
        std::cerr << fmt::format(
            "cpchsim: {} runs done now ({} failed, {} flagged); the store {} holds the study; see "
            "\"cpchsim results {}\"\n",
            tally.done, tally.failed, tally.flagged, db.string(), db.string());
    if (failed_runs > 0)
        std::cerr << fmt::format("cpchsim: {} runs of the study failed; \"--retry-failed\" runs them again\n",
                                 failed_runs);
    if (flagged_runs > 0)
        std::cerr << fmt::format(
            "cpchsim: {} runs flagged (model errors or a broken audit): they are left out of the "
            "summaries; \"cpchsim results {}\" lists them with how to reproduce each\n",
            flagged_runs, db.string());
    return failed_runs > 0 || flagged_runs > 0 ? app::exit_statuses::runs_failed
                                               : app::exit_statuses::completed;
}

// ---- Results ----------------------------------------------------------------------

namespace {

std::string number_text(double value) { return app::format_number(value); }

bool is_flagged(const StoredRun& run) { return standing(run.status, run.audit_ok) == RunStanding::Flagged; }

nlohmann::json value_json(const ParameterValue& value) {
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

nlohmann::json number_json(double value) {
    if (std::isfinite(value)) return value;
    return nullptr;
}

using Table = std::vector<std::vector<std::string>>;

std::string render(const Table& table, const std::string& format, std::size_t numeric_from) {
    std::string out;
    if (format == "csv") {
        for (const auto& row : table) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) out += ',';
                out += app::csv_field(row[i]);
            }
            out += '\n';
        }
        return out;
    }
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
            line += i >= numeric_from ? fmt::format("{:>{}}", row[i], widths[i])
                                      : fmt::format("{:<{}}", row[i], widths[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

namespace {
int print_results(const ResultsOptions& options);
}  // namespace

int results_command(const ResultsOptions& options) {
    try {
        return print_results(options);
    } catch (const StoreError& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return app::exit_statuses::refused;
    }
}

namespace {

int print_results(const ResultsOptions& options) {
    if (options.format != "table" && options.format != "csv" && options.format != "json")
        throw app::ScenarioError({"--format"},
                                 fmt::format("\"{}\" is not one of table, csv, json", options.format));
    if (!(options.confidence > 0.0 && options.confidence < 1.0))
        throw app::ScenarioError({"--confidence"},
                                 fmt::format("{} must lie between 0 and 1", options.confidence));
    std::error_code ec;
    if (!fs::exists(options.db, ec)) throw app::ScenarioError({options.db}, "no such study store");
    const Store store(options.db, Store::Mode::ReadOnly);
    if (!store.has_study()) {
        // A coordinator that has just made the store records the study next.
        std::cerr << fmt::format("cpchsim: {} holds no study yet: no run is stored\n", options.db);
        return app::exit_statuses::completed;
    }
    store.check();
    const StoredStudy study = store.study();
    std::string printed;
    if (options.runs) {
        const auto rows = run_values(store);
        if (options.format == "json") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : rows) {
                nlohmann::json row{{"run", r.run.run_id},
                                   {"replication", r.run.replication},
                                   {"seed", r.run.seed},
                                   {"status", std::string(to_string(r.run.status))}};
                for (std::size_t i = 0; i < study.keys.size(); ++i)
                    row[study.keys[i]] = value_json(r.run.values[i]);
                row["process"] = r.process;
                row["scalar"] = r.scalar;
                row["value"] = number_json(r.value);
                row["flagged"] = is_flagged(r.run);
                list.push_back(row);
            }
            printed = list.dump(2) + "\n";
        } else {
            Table table;
            std::vector<std::string> header{"run", "replication", "seed", "status"};
            header.insert(header.end(), study.keys.begin(), study.keys.end());
            header.insert(header.end(), {"process", "scalar", "value", "flagged"});
            table.push_back(header);
            for (const auto& r : rows) {
                std::vector<std::string> row{std::to_string(r.run.run_id), std::to_string(r.run.replication),
                                             std::to_string(r.run.seed),
                                             std::string(to_string(r.run.status))};
                for (const auto& v : r.run.values) row.push_back(value_text(v));
                row.insert(row.end(),
                           {r.process, r.scalar, number_text(r.value), is_flagged(r.run) ? "1" : "0"});
                table.push_back(std::move(row));
            }
            printed = render(table, options.format, header.size());
        }
        std::fwrite(printed.data(), 1, printed.size(), stdout);
        return app::exit_statuses::completed;
    }

    const Summary summary = summarize(store, options.confidence, options.include_flagged);
    if (options.format == "json") {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : summary.rows) {
            nlohmann::json row = nlohmann::json::object();
            for (std::size_t i = 0; i < summary.keys.size(); ++i)
                row[summary.keys[i]] = value_json(r.values[i]);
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
            for (std::size_t i = 0; i < summary.keys.size(); ++i)
                row[summary.keys[i]] = value_json(p.values[i]);
            row.update({{"replications", p.replications},
                        {"reached", p.reached},
                        {"stopped_at_max", p.stopped_at_max}});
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
        printed = nlohmann::json{{"summary", rows},
                                 {"include_flagged", summary.include_flagged},
                                 {"flagged_per_point", per_point},
                                 {"flagged", flagged},
                                 {"precision", precision}}
                      .dump(2) +
                  "\n";
    } else {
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
        printed = render(table, options.format, summary.keys.size() + 2);
        if (options.format == "table") {
            if (!summary.precision.empty()) {
                printed += "\nprecision\n";
                for (const auto& p : summary.precision)
                    printed += fmt::format(
                        "  {}: {} replications, {}\n", point_text(summary.keys, p.values), p.replications,
                        p.reached ? "target reached"
                                  : (p.stopped_at_max ? "stopped at max" : "target not reached"));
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
            if (!summary.flagged.empty()) {
                printed += "\nflagged and failed runs\n";
                for (const auto& f : summary.flagged)
                    printed += fmt::format("  run {} ({}, replication {}): {}\n    reproduce with: {}\n",
                                           f.run.run_id, point_text(summary.keys, f.run.values),
                                           f.run.replication, f.why, f.run.command_line);
            }
        }
    }
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    if (options.format != "table" && !summary.flagged.empty())
        std::cerr << fmt::format("cpchsim: {} runs are flagged or failed ({} {}); see the table format\n",
                                 summary.flagged.size(), summary.flagged_runs,
                                 summary.include_flagged ? "flagged counted in" : "flagged left out");
    return app::exit_statuses::completed;
}

}  // namespace

}  // namespace cpchsim::study
