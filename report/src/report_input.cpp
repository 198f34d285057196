#include <cpchsim/report/report_input.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <cpchsim/study/sqlite_statement.hpp>

namespace cpchsim::report {

using study::sql::Statement;

namespace {

std::vector<std::string> distinct_rows(sqlite3* db, const char* query) {
    std::vector<std::string> rows;
    Statement statement(db, query);
    while (statement.step()) rows.push_back(statement.text(0));
    return rows;
}

RunProvenance read_provenance(sqlite3* db) {
    RunProvenance provenance;
    provenance.versions = distinct_rows(
        db,
        "SELECT DISTINCT cpchsim_version || ' (commit ' || git_commit || ', ' || compiler || ')' FROM run "
        "WHERE cpchsim_version <> '' ORDER BY 1");
    provenance.modules = distinct_rows(db,
                                       "SELECT DISTINCT replace(module_path, char(10), ', ') || ' (' || "
                                       "replace(module_hash, char(10), ', ') "
                                       "|| ')' FROM run WHERE module_path <> '' ORDER BY 1");
    provenance.hosts = distinct_rows(db, "SELECT DISTINCT host FROM run WHERE host <> '' ORDER BY 1");
    Statement totals(db,
                     "SELECT min(nullif(started, '')), max(nullif(finished, '')), total(wall_seconds), "
                     "total(events) FROM run");
    if (totals.step()) {
        provenance.first_started = totals.is_null(0) ? "" : totals.text(0);
        provenance.last_finished = totals.is_null(1) ? "" : totals.text(1);
        provenance.wall_seconds = totals.real(2);
        provenance.events = static_cast<std::int64_t>(totals.real(3));
    }
    return provenance;
}

FlaggedRunDetail with_messages(sqlite3* db, study::FlaggedRun flagged) {
    FlaggedRunDetail detail{std::move(flagged), {}, 0};
    Statement messages(db, "SELECT kind, process, time, text FROM message WHERE run_id = ? ORDER BY seq");
    messages.bind(1, detail.flagged.run.run_id);
    while (messages.step()) {
        if (static_cast<std::int64_t>(detail.messages.size()) >= max_messages_shown) {
            ++detail.more_messages;
            continue;
        }
        detail.messages.push_back({messages.text(0), messages.text(1), messages.real(2), messages.text(3)});
    }
    return detail;
}

// A read transaction: every query of a report sees the store as it was at
// the first one, also while a study is still committing runs to it.
class Snapshot {
public:
    explicit Snapshot(sqlite3* db) : db_(db) { study::sql::exec(db_, "BEGIN DEFERRED"); }
    ~Snapshot() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    sqlite3* db_;
};

}  // namespace

double report_confidence(const study::StoredStudy& study, double wanted) {
    if (wanted > 0.0 && wanted < 1.0) return wanted;
    if (study.precision) return study.precision->confidence;
    return 0.95;
}

ReportInput read_report_input(const study::Store& store, double confidence, bool include_flagged) {
    auto* db = static_cast<sqlite3*>(store.handle());
    const Snapshot snapshot(db);
    ReportInput input;
    input.store_path = store.path().string();
    input.study = store.study();
    input.summary = study::summarize(store, confidence, include_flagged);
    input.points = store.point_status(input.study.replications);
    input.provenance = read_provenance(db);
    for (auto& flagged : input.summary.flagged) input.flagged.push_back(with_messages(db, flagged));
    return input;
}

}  // namespace cpchsim::report
