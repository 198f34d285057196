// The store's pieces shared by its three units: store.cpp (opening,
// recording a study, commits and reads), store_schema.cpp (the schema, its
// views and the migration of older stores) and store_checks.cpp (the
// checksums and the check every command makes). Not part of the study
// room's interface.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <cpchsim/study/coordinator_lock.hpp>
#include <cpchsim/study/sqlite_statement.hpp>
#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

extern const char* const store_schema_sql;

namespace store_detail {

namespace fs = std::filesystem;
using sql::Statement;

// store.cpp
void bind_value(Statement& statement, int index, const ParameterValue& value);
ParameterValue column_value(const Statement& statement, int column);
nlohmann::json precision_json(const Precision& p);
Precision precision_from_json(const nlohmann::json& j);
std::string describe_changes(const std::string& stored, const std::string& now);

// store_schema.cpp
std::string sound_statuses_sql();
void fill_student_t(sqlite3* db, std::int64_t replications);
std::string point_measures_view(const std::vector<std::string>& keys);
std::vector<std::string> stored_keys(sqlite3* db);
bool has_column(sqlite3* db, const char* table, const char* column);
void migrate_to_3(sqlite3* db);
bool in_wal_mode(const fs::path& path);
[[noreturn]] void cannot_read_here(const fs::path& path, sqlite3* db);
std::string shape_fault(sqlite3* db, std::int64_t version);
void same_study(sqlite3* db, const std::string& stored, const StudyDescription& study);
void migrate_to_4(sqlite3* db, const fs::path& path);
std::int64_t migrate(sqlite3* db, const fs::path& path, std::int64_t version);

// store_checks.cpp
void check_run_checksums(sqlite3* db, const fs::path& path, std::int64_t version,
                         std::vector<std::pair<std::int64_t, std::string>>* current);
std::string study_checksum(sqlite3* db);
void record_study_checksum(sqlite3* db);
void check_study_checksum(sqlite3* db, const fs::path& path);

// The run row's insert, its values bound by column name (":point_id" for
// point_id, ...).
constexpr const char* run_columns[] = {"point_id",
                                       "replication",
                                       "seed",
                                       "status",
                                       "ended",
                                       "end_reason",
                                       "sim_time",
                                       "duration",
                                       "events",
                                       "wall_seconds",
                                       "warnings",
                                       "model_errors",
                                       "fingerprint",
                                       "audit_ok",
                                       "audit_note",
                                       "command_line",
                                       "host",
                                       "started",
                                       "finished",
                                       "cpchsim_version",
                                       "git_commit",
                                       "compiler",
                                       "module_path",
                                       "module_hash",
                                       "record_checksum",
                                       "id"};

inline std::string run_insert_text() {
    std::string names, values;
    for (const char* column : run_columns) {
        if (!names.empty()) {
            names += ", ";
            values += ", ";
        }
        names += column;
        values += std::string(":") + column;
    }
    return "INSERT INTO run (" + names + ") VALUES (" + values + ")";
}

// The number of a column's parameter in run_insert_text(): SQLite numbers
// named parameters in the order they first appear. Found when compiled, so
// a run's row binds without looking names up.
consteval int run_parameter(std::string_view column) {
    for (std::size_t i = 0; i < std::size(run_columns); ++i)
        if (column == run_columns[i]) return static_cast<int>(i) + 1;
    throw "no such column of run";
}

// The prepared insert numbers its parameters as run_parameter() says.
inline void check_run_parameters(const sql::Statement& run) {
    for (std::size_t i = 0; i < std::size(run_columns); ++i)
        if (run.parameter((std::string(":") + run_columns[i]).c_str()) != static_cast<int>(i) + 1)
            throw std::logic_error(std::string("the run insert numbers :") + run_columns[i] + " otherwise");
}

// Deletes a stored run with its rows. The commit inserts with foreign keys
// off (their checks would cost a look-up per row of a run whose row it has
// just written), so the rows go by name here, not by ON DELETE CASCADE.
struct RunRemover {
    explicit RunRemover(sqlite3* db)
        : rows{Statement(db, "DELETE FROM scalar WHERE run_id = ?"),
               Statement(db, "DELETE FROM measure WHERE run_id = ?"),
               Statement(db, "DELETE FROM statistic WHERE run_id = ?"),
               Statement(db, "DELETE FROM message WHERE run_id = ?"),
               Statement(db, "DELETE FROM run WHERE id = ?")} {}
    void remove(std::int64_t run_id) {
        for (Statement& statement : rows) {
            statement.bind(1, run_id);
            statement.run();
        }
    }
    void reset() {
        for (Statement& statement : rows) statement.reset();
    }
    Statement rows[5];
};

// The statements of commit(), prepared once per store: a study commits
// thousands of runs. The rows of a run's results go in several to a
// statement.
struct CommitStatements {
    explicit CommitStatements(sqlite3* db)
        : point(db, "SELECT 1 FROM point WHERE id = ?"),
          existing(db, "SELECT id, status FROM run WHERE point_id = ? AND replication = ?"),
          remove(db),
          run(db, run_insert_text()),
          scalar(db, "INSERT INTO scalar (run_id, seq, process, model, name, value) VALUES", 6),
          measure(db, "INSERT OR REPLACE INTO measure (run_id, name, value) VALUES", 3),
          statistic(
              db,
              "INSERT INTO statistic (run_id, seq, process, model, name, count, sum, min, max, rate) VALUES",
              10),
          message(db, "INSERT INTO message (run_id, seq, time, event, process, kind, text) VALUES", 7) {
        check_run_parameters(run);
    }
    Statement point;  // in place of the foreign key of run.point_id
    Statement existing;
    RunRemover remove;
    Statement run;
    sql::RowInserter scalar, measure, statistic, message;

    // Writes the rows kept.
    void flush() {
        for (sql::RowInserter* rows : {&scalar, &measure, &statistic, &message}) rows->flush();
    }
    // Every statement back to its start and no row kept, also after a
    // failure part way.
    void reset() {
        for (Statement* statement : {&point, &existing, &run}) statement->reset();
        remove.reset();
        for (sql::RowInserter* rows : {&scalar, &measure, &statistic, &message}) rows->clear();
    }
};

}  // namespace store_detail

struct Store::State {
    using CommitStatements = store_detail::CommitStatements;
    using Statement = sql::Statement;
    std::filesystem::path path;
    std::optional<CoordinatorLock> lock;  // released after the connection is closed
    sqlite3* db = nullptr;
    std::unique_ptr<CommitStatements> commit;  // made at the first commit
    bool empty = false;                        // read-only, and no schema yet
    bool coordinating = false;                 // the coordinator of a store it has opened
    std::int64_t version = store_schema_version;
    ~State() {
        commit.reset();
        if (coordinating) leave_one_file();
        sqlite3_close_v2(db);
    }
    // The coordinator done: its words taken out, the journal written into
    // the store and the file left in rollback mode, so that the store is one
    // file again, which reads anywhere (a read-only copy, another user's
    // folder). A reader that still has it open keeps the journal mode as it
    // is (WAL), and the next coordinator ends it.
    void leave_one_file() {
        forget_coordinator(db);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, 0);
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    }

    std::int64_t integer_query(const char* text) const {
        Statement statement(db, text);
        return statement.step() ? statement.integer(0) : 0;
    }
    void make_wide_views(const std::vector<std::string>& keys);
};

}  // namespace cpchsim::study
