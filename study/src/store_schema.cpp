#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/student_t.hpp>

#include "store_internal.hpp"

namespace cpchsim::study {

namespace store_detail {

// The statuses of runs that can be sound, as an SQL list ('completed', ...):
// with audit_ok not 0 such a run makes the summaries.
std::string sound_statuses_sql() {
    std::string list;
    // Interrupted is the last status; it is never stored.
    for (int i = 0; i <= static_cast<int>(RunStatus::Interrupted); ++i) {
        const auto status = static_cast<RunStatus>(i);
        if (status == RunStatus::Interrupted || standing(status, 1) != RunStanding::Sound) continue;
        list += fmt::format("{}'{}'", list.empty() ? "" : ", ", to_string(status));
    }
    return list;
}

// The quantiles the point_measures view needs for up to `replications`
// replications, added to those already there.
void fill_student_t(sqlite3* db, std::int64_t replications) {
    const std::int64_t wanted = replications - 1;
    Statement have(db, "SELECT coalesce(max(dof), 0) FROM student_t95");
    const std::int64_t from = have.step() ? have.integer(0) + 1 : 1;
    Statement insert(db, "INSERT INTO student_t95 (dof, t) VALUES (?, ?)");
    for (std::int64_t dof = from; dof <= wanted; ++dof) {
        insert.bind(1, dof).bind(2, student_t_quantile(0.95, dof + 1));
        insert.run();
    }
}

// The view of one row per point: its keys, n and the derived measures'
// means and 95 % half-widths over the point's sound runs.
std::string point_measures_view(const std::vector<std::string>& keys) {
    std::string columns;
    for (std::size_t i = 0; i < keys.size(); ++i)
        columns += fmt::format(
            " (SELECT value FROM point_value v WHERE v.point_id = p.id AND v.position = {}) AS {},", i,
            sql::quote_identifier(keys[i]));
    std::string measures;
    for (const auto& m : measure::columns)
        measures += fmt::format(
            ",\n  (SELECT mean FROM spread WHERE point_id = p.id AND name = '{0}') AS {1},"
            "\n  (SELECT half_width FROM spread WHERE point_id = p.id AND name = '{0}') AS {2}",
            m.name, sql::quote_identifier(m.column),
            sql::quote_identifier(std::string(m.column) + "_half_width"));
    return fmt::format(
        "CREATE VIEW point_measures AS\n"
        "WITH sound AS (SELECT id, point_id FROM run WHERE status IN ({}) AND (audit_ok IS NULL OR audit_ok "
        "<> 0)),\n"
        "values_ AS (SELECT s.point_id, m.name, m.value FROM sound s JOIN measure m ON m.run_id = s.id\n"
        "            WHERE m.value IS NOT NULL),\n"
        "means AS (SELECT point_id, name, count(*) AS n, avg(value) AS mean FROM values_ GROUP BY point_id, "
        "name),\n"
        "spread AS (SELECT a.point_id, a.name, a.mean,\n"
        "  CASE WHEN a.n >= 2 THEN (SELECT t FROM student_t95 WHERE dof <= a.n - 1 ORDER BY dof DESC LIMIT "
        "1)\n"
        "    * sqrt(sum((v.value - a.mean) * (v.value - a.mean)) / (a.n - 1) / a.n) END AS half_width\n"
        "  FROM means a JOIN values_ v ON v.point_id = a.point_id AND v.name = a.name\n"
        "  GROUP BY a.point_id, a.name)\n"
        "SELECT p.id AS point, p.position,{}\n"
        "  (SELECT count(*) FROM sound s WHERE s.point_id = p.id) AS n{}\n"
        "FROM point p ORDER BY p.position IS NULL, p.position, p.id",
        sound_statuses_sql(), columns, measures);
}

std::vector<std::string> stored_keys(sqlite3* db) {
    std::vector<std::string> keys;
    Statement key(db, "SELECT key FROM varied_key ORDER BY position");
    while (key.step()) keys.push_back(key.text(0));
    return keys;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    Statement columns(db, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    columns.bind(1, std::string_view(table)).bind(2, std::string_view(column));
    return columns.step() && columns.integer(0) > 0;
}

// Version 2 to 3: run ids from the point and replication (the rows that
// name a run follow), the points' order in the study file (taken as their
// id order until the study runs again), the legends, the point_measures
// view and its quantiles.
void migrate_to_3(sqlite3* db) {
    if (!has_column(db, "point", "position"))
        sql::exec(db,
                  "ALTER TABLE point ADD COLUMN position INTEGER;"
                  "UPDATE point SET position = (SELECT count(*) FROM point q WHERE q.id < point.id);");
    if (!has_column(db, "study", "labels")) sql::exec(db, "ALTER TABLE study ADD COLUMN labels TEXT");
    const std::string steps = fmt::format(
        "CREATE TEMP TABLE renumbered AS SELECT id AS old, point_id * {} + replication AS new FROM run;"
        "UPDATE run SET id = -id;"
        "UPDATE scalar SET run_id = -run_id;"
        "UPDATE statistic SET run_id = -run_id;"
        "UPDATE measure SET run_id = -run_id;"
        "UPDATE message SET run_id = -run_id;"
        "UPDATE run SET id = (SELECT new FROM renumbered WHERE old = -run.id);"
        "UPDATE scalar SET run_id = (SELECT new FROM renumbered WHERE old = -scalar.run_id);"
        "UPDATE statistic SET run_id = (SELECT new FROM renumbered WHERE old = -statistic.run_id);"
        "UPDATE measure SET run_id = (SELECT new FROM renumbered WHERE old = -measure.run_id);"
        "UPDATE message SET run_id = (SELECT new FROM renumbered WHERE old = -message.run_id);"
        "DROP TABLE renumbered;"
        "CREATE TABLE IF NOT EXISTS student_t95 (dof INTEGER PRIMARY KEY, t REAL NOT NULL);"
        "DROP VIEW IF EXISTS point_measures;",
        max_replications);
    sql::exec(db, steps.c_str());
    Statement replications(db, "SELECT coalesce(max(replication), 0) + 1 FROM run");
    fill_student_t(db, replications.step() ? replications.integer(0) : 1);
    Statement made(db, "SELECT count(*) FROM study");
    if (made.step() && made.integer(0) > 0) sql::exec(db, point_measures_view(stored_keys(db)).c_str());
}

// Whether the store's file says it is in WAL mode (bytes 18 and 19 of an
// SQLite file are 2 then).
bool in_wal_mode(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    return file.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
}

// A store SQLite could not read for a reason of the place, not of its bytes
// (a read-only folder, a file of another user, a lock): never called
// damaged, since the bytes may well be sound.
[[noreturn]] void cannot_read_here(const fs::path& path, sqlite3* db) {
    const std::string why = sqlite3_errmsg(db);
    if (in_wal_mode(path))
        throw StoreError(fmt::format(
            "{}: cannot be read here ({}); the store is not known to be damaged: a study on it is running or "
            "was cut short, so it is in WAL mode, which SQLite reads only where it may write beside the "
            "store. Read it where its folder can be written, or let the study end (or run it again) first.",
            path.string(), why));
    throw StoreError(fmt::format("{}: cannot be read here ({}); the store is not known to be damaged",
                                 path.string(), why));
}

// The tables of the schema and the columns this code reads and writes.
struct TableShape {
    const char* table;
    std::vector<const char*> columns;
    int since = 1;  // the schema version that added these columns
};
const TableShape store_shape[] = {
    {"study",
     {"id", "study_file", "scenario_text", "scenario_hash", "base_description", "seed", "replications",
      "precision", "created"}},
    {"varied_key", {"position", "key"}},
    {"point", {"id", "point_key"}},
    {"point_value", {"point_id", "position", "value", "value_text"}},
    {"run", {"id",           "point_id",    "replication",     "seed",       "status",       "ended",
             "end_reason",   "sim_time",    "duration",        "events",     "wall_seconds", "warnings",
             "model_errors", "fingerprint", "audit_ok",        "audit_note", "command_line", "host",
             "started",      "finished",    "cpchsim_version", "git_commit", "compiler",     "module_path",
             "module_hash"}},
    {"run", {"record_checksum"}, 2},
    {"point", {"position"}, 3},
    {"study", {"labels"}, 3},
    {"student_t95", {"dof", "t"}, 3},
    {"scalar", {"run_id", "seq", "process", "model", "name", "value"}},
    {"measure", {"run_id", "name", "value"}},
    {"statistic", {"run_id", "seq", "process", "model", "name", "count", "sum", "min", "max", "rate"}},
    {"message", {"run_id", "seq", "time", "event", "process", "kind", "text"}},
};

// What the file lacks of a study store's tables and columns; empty when it
// has them all. Reads only.
std::string shape_fault(sqlite3* db, std::int64_t version) {
    Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    for (const auto& shape : store_shape) {
        if (shape.since > version) continue;
        std::set<std::string> present;
        columns.bind(1, std::string_view(shape.table));
        while (columns.step()) present.insert(columns.text(0));
        columns.reset();
        if (present.empty()) return fmt::format("it has no table \"{}\"", shape.table);
        for (const char* column : shape.columns)
            if (present.count(column) == 0)
                return fmt::format("its table \"{}\" has no column \"{}\"", shape.table, column);
    }
    return {};
}

// Refuses (StudyChanged) a study file whose scenario or varied keys differ
// from the store's, so that old and new runs would not be comparable.
void same_study(sqlite3* db, const std::string& stored, const StudyDescription& study) {
    if (stored != study.base_description)
        throw StudyChanged(fmt::format(
            "{}: the scenario differs from the one this store was made with, so old and new runs would "
            "not be comparable. What changed (stored, now):\n{}Undo the change, or give a new --db to "
            "start "
            "afresh.",
            study.file, describe_changes(stored, study.base_description)));
    std::vector<std::string> keys;
    Statement key(db, "SELECT key FROM varied_key ORDER BY position");
    while (key.step()) keys.push_back(key.text(0));
    std::vector<std::string> now;
    for (const auto& k : study.keys) now.push_back(k.text);
    if (keys != now) {
        std::string was;
        for (const auto& k : keys) was += fmt::format(" \"{}\"", k);
        std::string is;
        for (const auto& k : now) is += fmt::format(" \"{}\"", k);
        throw StudyChanged(
            fmt::format("{}: the varied keys differ from the store's (stored:{}; now:{}); "
                        "values may be added to a key, but keys not. Give a new --db to "
                        "start afresh.",
                        study.file, was.empty() ? " none" : was, is.empty() ? " none" : is));
    }
}

void check_run_checksums(sqlite3* db, const fs::path& path, std::int64_t version,
                         std::vector<std::pair<std::int64_t, std::string>>* current);
void record_study_checksum(sqlite3* db);

// Version 3 to 4: every run's checksum, checked as version 3 wrote it, is
// written again to cover its command line too (a run of version 1 without
// one gets one now: what it holds is taken as it is, as version 3 took it),
// and the study gets its checksum.
void migrate_to_4(sqlite3* db, const fs::path& path) {
    if (!has_column(db, "study", "study_checksum"))
        sql::exec(db, "ALTER TABLE study ADD COLUMN study_checksum TEXT");
    sql::exec(db,
              "CREATE TABLE IF NOT EXISTS coordinator (id INTEGER PRIMARY KEY CHECK (id = 1), "
              "pid INTEGER NOT NULL, host TEXT NOT NULL)");
    std::vector<std::pair<std::int64_t, std::string>> checksums;
    check_run_checksums(db, path, 3, &checksums);
    Statement update(db, "UPDATE run SET record_checksum = ? WHERE id = ?");
    for (const auto& [id, checksum] : checksums) {
        update.bind(1, std::string_view(checksum)).bind(2, id);
        update.run();
        update.reset();
    }
    record_study_checksum(db);
}

// Brings a store of an older schema version to the current one, in one
// transaction; returns the new version. Version 2 added run.record_checksum,
// NULL for the runs stored before (they are not checked); version 3 gave
// runs the ids of their point and replication, points their place in the
// study file, the legends and the point_measures view; version 4 the
// checksums of the command lines and of the study.
std::int64_t migrate(sqlite3* db, const fs::path& path, std::int64_t version) {
    sql::Transaction transaction(db);
    if (version == 1) {
        sql::exec(db, "ALTER TABLE run ADD COLUMN record_checksum TEXT");
        version = 2;
    }
    if (version == 2) {
        migrate_to_3(db);
        version = 3;
    }
    if (version == 3) {
        migrate_to_4(db, path);
        version = 4;
    }
    sql::exec(db, fmt::format("PRAGMA user_version = {}", version).c_str());
    transaction.commit();
    return version;
}

}  // namespace store_detail

using namespace store_detail;

void Store::State::make_wide_views(const std::vector<std::string>& keys) {
    std::string columns;
    for (std::size_t i = 0; i < keys.size(); ++i)
        columns += fmt::format(
            " (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = {}) AS {},", i,
            sql::quote_identifier(keys[i]));
    const std::string head = "SELECT r.id AS run, r.replication, r.seed, r.status," + columns;
    const std::string views[] = {
        "CREATE VIEW run_wide AS " + head +
            " r.audit_ok, r.ended, r.sim_time, r.events, r.wall_seconds, r.command_line FROM run r",
        "CREATE VIEW scalar_wide AS " + head +
            " s.process, s.name AS scalar, s.value FROM run r JOIN scalar s ON s.run_id = r.id",
        "CREATE VIEW measure_wide AS " + head +
            " m.name AS measure, m.value FROM run r JOIN measure m ON m.run_id = r.id",
        "CREATE VIEW statistic_wide AS " + head +
            " t.process, t.name AS statistic, t.count, t.sum, t.min, t.max, t.rate FROM run r JOIN statistic "
            "t "
            "ON t.run_id = r.id",
    };
    for (const auto& view : views) sql::exec(db, view.c_str());
    sql::exec(db, point_measures_view(keys).c_str());
}

}  // namespace cpchsim::study
