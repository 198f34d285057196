#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/store.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/study/coordinator_lock.hpp>
#include <cpchsim/study/sqlite_statement.hpp>
#include <cpchsim/study/student_t.hpp>

namespace cpchsim::study {

extern const char* const store_schema_sql;

namespace fs = std::filesystem;
using sql::Statement;

namespace {

void bind_value(Statement& statement, int index, const ParameterValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                statement.bind(index, std::string_view(v));
            else
                statement.bind(index, v);
        },
        value);
}

ParameterValue column_value(const Statement& statement, int column) {
    switch (statement.type(column)) {
    case SQLITE_INTEGER: return statement.integer(column);
    case SQLITE_FLOAT: return statement.real(column);
    default: return statement.text(column);
    }
}

nlohmann::json precision_json(const Precision& p) {
    return {{"scalars", p.scalars},
            {"relative_half_width", p.relative_half_width},
            {"confidence", p.confidence},
            {"min", p.min},
            {"max", p.max}};
}

Precision precision_from_json(const nlohmann::json& j) {
    Precision p;
    p.scalars = j.at("scalars").get<std::vector<std::string>>();
    p.relative_half_width = j.at("relative_half_width").get<double>();
    p.confidence = j.at("confidence").get<double>();
    p.min = j.at("min").get<std::int64_t>();
    p.max = j.at("max").get<std::int64_t>();
    return p;
}

// "what changed" between two canonical descriptions, one line per leaf.
std::string describe_changes(const std::string& stored, const std::string& now) {
    nlohmann::json before;
    nlohmann::json after;
    try {
        before = nlohmann::json::parse(stored).flatten();
        after = nlohmann::json::parse(now).flatten();
    } catch (const nlohmann::json::exception&) {
        return "    the scenario differs\n";
    }
    std::string lines;
    for (auto& [path, value] : before.items()) {
        if (!after.contains(path))
            lines += fmt::format("    {}: was {}, now absent\n", path, value.dump());
        else if (after[path] != value)
            lines += fmt::format("    {}: was {}, now {}\n", path, value.dump(), after[path].dump());
    }
    for (auto& [path, value] : after.items())
        if (!before.contains(path)) lines += fmt::format("    {}: new, {}\n", path, value.dump());
    return lines.empty() ? "    the scenario differs\n" : lines;
}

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

// A number as the checksum reads it: the same text for the value written
// and the value read back (NaN is stored as NULL, -0.0 may come back as 0).
void append_checksum_number(fmt::memory_buffer& text, double value) {
    if (std::isnan(value))
        text.append(std::string_view("nan"));
    else if (value == 0.0)
        text.push_back('0');
    else
        fmt::format_to(std::back_inserter(text), "{}", value);
}

// The canonical text of a run's checksum, from its identity, how it ended,
// its scalars (.process, .model, .name, .value, in the order written) and its
// measures ((name, value), by name), written a part at a time into one
// buffer: the commit computes it for every run, the check for every stored
// one, and a buffer kept from run to run allocates nothing once grown.
class ChecksumText {
public:
    void start(std::int64_t point_id, std::int64_t replication, std::int64_t seed, std::string_view status,
               int audit_ok, std::int64_t model_errors, std::string_view fingerprint) {
        text_.clear();
        fmt::format_to(std::back_inserter(text_), "{}\n{}\n{}\n{}\n{}\n{}\n{}\n", point_id, replication, seed,
                       status, audit_ok, model_errors, fingerprint);
    }
    // Texts appended as they are ("s\t{}\t{}\t{}\t{}\n" without parsing a
    // format for each line).
    void scalar(std::string_view process, std::string_view model, std::string_view name, double value) {
        field("s");
        field(process);
        field(model);
        field(name);
        append_checksum_number(text_, value);
        text_.push_back('\n');
    }
    void measure(std::string_view name, double value) {
        field("m");
        field(name);
        append_checksum_number(text_, value);
        text_.push_back('\n');
    }
    // Last, in stores of version 4 on.
    void command_line(std::string_view command) {
        field("c");
        text_.append(command);
        text_.push_back('\n');
    }
    std::string hex() const { return fnv1a_hex(std::string_view(text_.data(), text_.size())); }

private:
    void field(std::string_view value) {
        text_.append(value);
        text_.push_back('\t');
    }

    fmt::memory_buffer text_;
};

}  // namespace

std::string record_checksum(const RunRecord& record, std::string_view fingerprint) {
    ChecksumText text;
    text.start(record.point_id, record.replication, static_cast<std::int64_t>(record.seed),
               to_string(record.status), record.audit_ok, static_cast<std::int64_t>(record.model_errors),
               fingerprint);
    for (const auto& scalar : record.scalars)
        text.scalar(scalar.process, scalar.model, scalar.name, scalar.value);
    // Stored by name, a later one replacing an earlier one of the same name.
    std::map<std::string_view, double> measures;
    for (const auto& measure : record.measures) measures[measure.name] = measure.value;
    for (const auto& [name, value] : measures) text.measure(name, value);
    text.command_line(record.command_line);
    return text.hex();
}

void damaged(const fs::path& path, const std::string& what) {
    throw StoreError(fmt::format("the store {} is damaged: {}", path.string(), what));
}

fs::path default_store_path(const fs::path& study_file) {
    fs::path path = study_file;
    path.replace_extension(".db");
    return path;
}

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

std::string run_insert_text() {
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
void check_run_parameters(const sql::Statement& run) {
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

struct Store::State {
    fs::path path;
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

Store::Store(const fs::path& path, Mode mode) : state_(std::make_unique<State>()) {
    state_->path = path;
    const bool writes = mode != Mode::ReadOnly;
    const int flags = writes ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    std::error_code ec;
    if (!writes && !fs::exists(path, ec))
        throw StoreError(fmt::format("{}: no such study store", path.string()));
    if (const std::string kind = conventions::not_a_regular_file(path); !kind.empty())
        throw StoreError(
            fmt::format("{}: {}, not a study store (a study store is an SQLite file); give another {}",
                        path.string(), kind, writes ? "--db" : "store"));
    if (mode == Mode::Create) state_->lock.emplace(path);
    if (sqlite3_open_v2(path.c_str(), &state_->db, flags, nullptr) != SQLITE_OK)
        throw StoreError(fmt::format("{}: cannot open the study store: {}", path.string(),
                                     state_->db != nullptr ? sqlite3_errmsg(state_->db) : "out of memory"));
    sqlite3* db = state_->db;
    sqlite3_busy_timeout(db, 10000);
    std::int64_t version = 0;
    std::int64_t tables = 0;
    try {
        // One statement, so one snapshot: read in two, a coordinator's
        // commit of the schema between them looks like tables with no
        // schema version, which is no store of ours.
        Statement shape(db,
                        "SELECT (SELECT user_version FROM pragma_user_version), "
                        "(SELECT count(*) FROM sqlite_schema)");
        if (shape.step()) {
            version = shape.integer(0);
            tables = shape.integer(1);
        }
    } catch (const StoreError&) {
        const int code = sqlite3_errcode(db);
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) cannot_read_here(path, db);
        damaged(path, fmt::format("SQLite cannot read it ({}); if it is no study store, give another {}",
                                  sqlite3_errmsg(db), writes ? "--db" : "store"));
    }
    if (version == 0 && tables == 0 && writes) {
        sql::exec(db, "PRAGMA journal_mode = WAL");
        sql::Transaction transaction(db);
        // Looked at again inside the transaction: a --status beside the
        // coordinator may have made the schema since.
        if (state_->integer_query("SELECT count(*) FROM sqlite_schema") == 0) sql::exec(db, store_schema_sql);
        transaction.commit();
        version = state_->integer_query("PRAGMA user_version");
    }
    // An empty file read beside a coordinator that is making the schema: a
    // store with no study yet.
    state_->empty = version == 0 && tables == 0;
    if (state_->empty && !writes) return;
    if (version < oldest_store_schema_version || version > store_schema_version) {
        if (version == 0)
            throw StoreError(fmt::format("{}: not a study store (no schema version); give another {}",
                                         path.string(), writes ? "--db" : "store"));
        throw StoreError(
            fmt::format("{}: a study store of schema version {}; this cpchsim reads versions {} .. {}{}",
                        path.string(), version, oldest_store_schema_version, store_schema_version,
                        version > store_schema_version ? " (a newer cpchsim made it)" : ""));
    }
    // Before anything is changed (the journal mode included): a file that is
    // not our store is left exactly as it was.
    std::string fault;
    try {
        fault = shape_fault(db, version);
    } catch (const StoreError& error) {
        damaged(path, error.what());
    }
    if (!fault.empty())
        throw StoreError(fmt::format("{}: not a study store, or a damaged one: {}; give another {}",
                                     path.string(), fault, writes ? "--db" : "store"));
    if (writes) {
        sql::exec(db, "PRAGMA journal_mode = WAL");
        // A killed process loses nothing committed; a power cut may lose the
        // last runs, never the file.
        sql::exec(db, "PRAGMA synchronous = NORMAL");
        // A batch of a thousand runs dirties a few MiB of pages: with room
        // for them all, none is written to the journal twice in one commit.
        sql::exec(db, "PRAGMA cache_size = -65536");
        if (version < store_schema_version) version = migrate(db, path, version);
        if (mode == Mode::Create) {
            record_coordinator(db);
            state_->coordinating = true;
        }
    }
    state_->version = version;
    sql::exec(db, "PRAGMA foreign_keys = ON");
}

Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

const fs::path& Store::path() const { return state_->path; }
namespace {

std::vector<std::string> distinct_rows(sqlite3* db, const char* query) {
    std::vector<std::string> rows;
    sql::Statement statement(db, query);
    while (statement.step()) rows.push_back(statement.text(0));
    return rows;
}

}  // namespace

RunProvenance Store::provenance() const {
    auto* db = static_cast<sqlite3*>(handle());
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
    sql::Statement totals(db,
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

RunMessages Store::messages(std::int64_t run_id, std::int64_t limit) const {
    RunMessages messages;
    sql::Statement rows(static_cast<sqlite3*>(handle()),
                        "SELECT kind, process, time, text FROM message WHERE run_id = ? ORDER BY seq");
    rows.bind(1, run_id);
    while (rows.step()) {
        if (static_cast<std::int64_t>(messages.first.size()) >= limit) {
            ++messages.more;
            continue;
        }
        StoredMessage message;
        message.kind = rows.text(0);
        message.process = rows.text(1);
        message.time = rows.real(2);
        message.text = rows.text(3);
        messages.first.push_back(std::move(message));
    }
    return messages;
}

Store::ReadSnapshot::ReadSnapshot(const Store& store) : db_(store.handle()) {
    sql::exec(static_cast<sqlite3*>(db_), "BEGIN DEFERRED");
}

Store::ReadSnapshot::~ReadSnapshot() {
    sqlite3_exec(static_cast<sqlite3*>(db_), "ROLLBACK", nullptr, nullptr, nullptr);
}

void* Store::handle() const { return state_->db; }

// Views with one column per varied key, named as written.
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

namespace {

// Every point's values, one per varied key in key order: a point with a
// value missing, one too many or one at no key's position is damage.
std::map<std::int64_t, std::vector<ParameterValue>> point_values(sqlite3* db, const fs::path& path) {
    Statement count(db, "SELECT count(*) FROM varied_key");
    const std::int64_t keys = count.step() ? count.integer(0) : 0;
    std::map<std::int64_t, std::vector<ParameterValue>> values;
    Statement statement(
        db,
        "SELECT p.id, v.position, v.value FROM point p LEFT JOIN point_value v ON v.point_id = p.id "
        "ORDER BY p.id, v.position");
    while (statement.step()) {
        auto& point = values[statement.integer(0)];
        if (statement.is_null(1)) continue;
        if (statement.integer(1) != static_cast<std::int64_t>(point.size()) || statement.integer(1) >= keys)
            damaged(path, fmt::format("point {} has a value at position {} of {} varied keys",
                                      statement.integer(0), statement.integer(1), keys));
        point.push_back(column_value(statement, 2));
    }
    if (values.size() > max_points)
        damaged(path, fmt::format("it holds {} points, more than a study may have ({})", values.size(),
                                  max_points));
    for (const auto& [id, point] : values)
        if (static_cast<std::int64_t>(point.size()) != keys)
            damaged(path, fmt::format("point {} has {} values for {} varied keys", id, point.size(), keys));
    return values;
}

// The values of the point a run belongs to; a run of no point is damage.
const std::vector<ParameterValue>& run_point(
    const std::map<std::int64_t, std::vector<ParameterValue>>& values, const fs::path& path,
    std::int64_t run_id, std::int64_t point_id) {
    const auto found = values.find(point_id);
    if (found == values.end())
        damaged(path,
                fmt::format("run {} belongs to point {}, which the store does not hold", run_id, point_id));
    return found->second;
}

}  // namespace

namespace {

// The study's row and its varied keys, in a store that has none yet.
void insert_study(sqlite3* db, const StudyDescription& study) {
    Statement insert(db,
                     "INSERT INTO study (id, study_file, scenario_text, scenario_hash, base_description, "
                     "seed, replications, precision, created) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, std::string_view(study.file))
        .bind(2, std::string_view(study.scenario_text))
        .bind(3, std::string_view(study.scenario_hash))
        .bind(4, std::string_view(study.base_description))
        .bind(5, static_cast<std::int64_t>(study.seed))
        .bind(6, study.replications);
    if (study.precision)
        insert.bind(7, std::string_view(precision_json(*study.precision).dump()));
    else
        insert.bind_null(7);
    insert.bind(8, std::string_view(run_output::wall_clock_now()));
    insert.run();
    Statement key(db, "INSERT INTO varied_key (position, key) VALUES (?, ?)");
    for (std::size_t i = 0; i < study.keys.size(); ++i) {
        key.bind(1, static_cast<std::int64_t>(i)).bind(2, std::string_view(study.keys[i].text));
        key.run();
    }
}

// A stored study met again: the same base and keys (or StudyChanged), a
// replication count that only grows, the precision target as now given.
void update_study(sqlite3* db, const std::string& stored_base, const StudyDescription& study) {
    same_study(db, stored_base, study);
    Statement update(db, "UPDATE study SET replications = max(replications, ?), precision = ? WHERE id = 1");
    update.bind(1, study.replications);
    if (study.precision)
        update.bind(2, std::string_view(precision_json(*study.precision).dump()));
    else
        update.bind_null(2);
    update.run();
}

// The legends follow the file as last run: they are words, not results.
void record_labels(sqlite3* db, const StudyDescription& study) {
    Statement labels(db, "UPDATE study SET labels = ? WHERE id = 1");
    labels.bind(1, std::string_view(nlohmann::json(study.labels).dump()));
    labels.run();
}

// The points in the file's order, new ones added; those it no longer has
// keep their runs and no position. Points are found by their values (1 and
// 1.0 are one value), so that a value written either way finds the runs
// stored for it. Returns the id of each point of the study.
std::vector<std::int64_t> place_points(sqlite3* db, const fs::path& path, const StudyDescription& study) {
    sql::exec(db, "UPDATE point SET position = NULL");
    std::vector<std::int64_t> ids;
    std::unordered_map<std::string, std::int64_t> stored;
    for (const auto& [id, values] : point_values(db, path)) stored.emplace(same_point_text(values), id);
    Statement insert_point(db, "INSERT INTO point (point_key) VALUES (?)");
    Statement place(db, "UPDATE point SET position = ? WHERE id = ?");
    Statement insert_value(
        db, "INSERT INTO point_value (point_id, position, value, value_text) VALUES (?, ?, ?, ?)");
    for (const auto& point : study.points) {
        const auto found = stored.find(same_point_text(point.values));
        if (found != stored.end()) {
            ids.push_back(found->second);
            place.bind(1, static_cast<std::int64_t>(ids.size() - 1)).bind(2, ids.back());
            place.run();
            continue;
        }
        const std::string key = point_key(study, point);
        insert_point.bind(1, std::string_view(key));
        insert_point.run();
        const std::int64_t id = sqlite3_last_insert_rowid(db);
        place.bind(1, static_cast<std::int64_t>(ids.size())).bind(2, id);
        place.run();
        for (std::size_t i = 0; i < point.values.size(); ++i) {
            insert_value.bind(1, id).bind(2, static_cast<std::int64_t>(i));
            bind_value(insert_value, 3, point.values[i]);
            insert_value.bind(4, std::string_view(value_text(point.values[i])));
            insert_value.run();
        }
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

std::vector<std::int64_t> Store::record_study(const StudyDescription& study) {
    sqlite3* db = state_->db;
    sql::Transaction transaction(db);
    Statement existing(db, "SELECT base_description FROM study WHERE id = 1");
    if (!existing.step()) {
        insert_study(db, study);
        std::vector<std::string> keys;
        for (const auto& k : study.keys) keys.push_back(k.text);
        state_->make_wide_views(keys);
    } else {
        update_study(db, existing.text(0), study);
    }
    existing.reset();
    record_labels(db, study);
    fill_student_t(db,
                   study.precision ? std::max(study.precision->max, study.replications) : study.replications);
    std::vector<std::int64_t> ids = place_points(db, state_->path, study);
    record_study_checksum(db);
    transaction.commit();
    return ids;
}

namespace {

// The rows of one table of runs' rows, in run order, passed along beside the
// runs in id order: a row passed by before its run came, or left after the
// last run, belongs to no run.
class RowsByRun {
public:
    RowsByRun(sqlite3* db, const char* query, const char* table)
        : statement_(db, query), table_(table), more_(statement_.step()) {}
    const Statement& row() const { return statement_; }
    bool of(std::int64_t run_id) const { return more_ && integral() && statement_.integer(0) == run_id; }
    void next() { more_ = statement_.step(); }
    void none_before(std::int64_t run_id, const fs::path& path) const {
        if (more_ && (!integral() || statement_.integer(0) < run_id)) of_no_run(path);
    }
    void none_left(const fs::path& path) const {
        if (more_) of_no_run(path);
    }

private:
    // A run id edited into a fraction or a text is no run's, though it
    // reads as an integer.
    bool integral() const { return statement_.type(0) == SQLITE_INTEGER; }
    [[noreturn]] void of_no_run(const fs::path& path) const {
        damaged(path, fmt::format("a row of {} belongs to run {}, which the store does not hold", table_,
                                  statement_.integer(0)));
    }

    Statement statement_;
    const char* table_;
    bool more_;
};

[[noreturn]] void stored_run_changed(const fs::path& path, std::int64_t id) {
    damaged(path, fmt::format("run {} does not match its checksum: its row, scalars or measures were changed "
                              "after it was stored (run the study with --db of a new store to run it again)",
                              id));
}

// Each run's checksum computed again from its rows: a run edited by hand
// (a value, a status, a count, its command line) no longer matches. One
// pass over the runs in id order beside their scalars and measures in the
// same order (the tables' keys), so the check holds one run's rows at a
// time, whatever the store's size; the same pass finds scalars and measures
// of no run. Each checksum is checked in the form the store's `version`
// wrote it: version 4 on covers the command line, and there a missing
// checksum is damage; before, runs stored by version 1 had none. With
// `current` given, each run's checksum in the current form is added to it
// (id, checksum), for a store brought to the current version.
void check_run_checksums(sqlite3* db, const fs::path& path, std::int64_t version,
                         std::vector<std::pair<std::int64_t, std::string>>* current) {
    Statement run(db, fmt::format("SELECT id, point_id, replication, seed, status, audit_ok, model_errors, "
                                  "fingerprint, {}, command_line FROM run ORDER BY id",
                                  version >= 2 ? "record_checksum" : "NULL"));
    RowsByRun scalars(db, "SELECT run_id, process, model, name, value FROM scalar ORDER BY run_id, seq",
                      "scalar");
    RowsByRun measures(db, "SELECT run_id, name, value FROM measure ORDER BY run_id, name", "measure");
    const bool with_command = version >= 4;
    ChecksumText text;
    while (run.step()) {
        const std::int64_t id = run.integer(0);
        scalars.none_before(id, path);
        measures.none_before(id, path);
        const bool stored = !run.is_null(8);
        if (!stored && with_command)
            damaged(path, fmt::format("run {} has no checksum: its row was changed after it was stored (run "
                                      "the study with --db of a new store to run it again)",
                                      id));
        text.start(run.integer(1), run.integer(2), run.integer(3), run.text_view(4),
                   run.is_null(5) ? -1 : static_cast<int>(std::clamp<std::int64_t>(run.integer(5), -2, 2)),
                   run.integer(6), run.text_view(7));
        for (; scalars.of(id); scalars.next()) {
            const Statement& row = scalars.row();
            text.scalar(row.text_view(1), row.text_view(2), row.text_view(3), row.real(4));
        }
        for (; measures.of(id); measures.next())
            text.measure(measures.row().text_view(1), measures.row().real(2));
        if (stored && !with_command && text.hex() != run.text_view(8)) stored_run_changed(path, id);
        text.command_line(run.text_view(9));
        if (stored && with_command && text.hex() != run.text_view(8)) stored_run_changed(path, id);
        if (current != nullptr) current->emplace_back(id, text.hex());
    }
    scalars.none_left(path);
    measures.none_left(path);
}

// A column's value with its type, so that 1 and 1.0 and '1' differ, and a
// text with its length, so that no two rows run into one text.
void append_checksum_column(fmt::memory_buffer& text, const Statement& row, int column) {
    switch (row.type(column)) {
    case SQLITE_NULL: text.append(std::string_view("n")); break;
    case SQLITE_INTEGER: fmt::format_to(std::back_inserter(text), "i{}", row.integer(column)); break;
    case SQLITE_FLOAT:
        text.push_back('r');
        append_checksum_number(text, row.real(column));
        break;
    default: {
        const std::string_view value = row.text_view(column);
        fmt::format_to(std::back_inserter(text), "t{}:", value.size());
        text.append(value);
    }
    }
    text.push_back('\t');
}

// The rows the study's checksum covers, every column of each: the study row
// (its file, text, seed, replications, precision, labels, ...), the varied
// keys, the points (their key and place in the file) and their values.
void append_checksum_rows(fmt::memory_buffer& text, sqlite3* db, const char* query) {
    Statement rows(db, query);
    while (rows.step()) {
        for (int column = 0; column < rows.columns(); ++column) append_checksum_column(text, rows, column);
        text.push_back('\n');
    }
    text.push_back('\n');
}

// Hex FNV-1a 64 of what the study's checksum covers, as the store holds it now.
std::string study_checksum(sqlite3* db) {
    fmt::memory_buffer text;
    append_checksum_rows(
        text, db,
        "SELECT study_file, scenario_text, scenario_hash, base_description, seed, replications, "
        "precision, created, labels FROM study WHERE id = 1");
    append_checksum_rows(text, db, "SELECT position, key FROM varied_key ORDER BY position");
    append_checksum_rows(text, db, "SELECT id, point_key, position FROM point ORDER BY id");
    append_checksum_rows(text, db,
                         "SELECT point_id, position, value, value_text FROM point_value ORDER BY point_id, "
                         "position");
    return fnv1a_hex(std::string_view(text.data(), text.size()));
}

void record_study_checksum(sqlite3* db) {
    Statement update(db, "UPDATE study SET study_checksum = ? WHERE id = 1");
    update.bind(1, std::string_view(study_checksum(db)));
    update.run();
}

// A study row, key or point edited by hand no longer matches the checksum.
void check_study_checksum(sqlite3* db, const fs::path& path) {
    Statement stored(db, "SELECT study_checksum FROM study WHERE id = 1");
    if (!stored.step()) return;
    if (stored.is_null(0) || stored.text(0) != study_checksum(db))
        damaged(path,
                "the study's row, varied keys or points do not match the study's checksum: they were changed "
                "after they were stored (its seed, replications, text or a point's value; run the study with "
                "--db of a new store to run it again)");
}

}  // namespace

bool Store::has_study() const {
    if (state_->empty) return false;
    if (state_->integer_query("SELECT count(*) FROM study") > 0) return true;
    // The study is recorded in the transaction that makes its keys and
    // points, before any run: without it they belong to no study.
    const std::int64_t runs = state_->integer_query("SELECT count(*) FROM run");
    const std::int64_t points = state_->integer_query("SELECT count(*) FROM point");
    if (runs > 0 || points > 0)
        damaged(state_->path, fmt::format("it holds {} runs of {} points but no study row (its seed, "
                                          "replications and text)",
                                          runs, points));
    return false;
}

void Store::check() const {
    sqlite3* db = state_->db;
    if (!has_study()) return;
    study();
    point_status(0);
    if (state_->version >= 4) check_study_checksum(db, state_->path);
    // Scalars and measures of no run are found by check_run_checksums().
    for (const char* table : {"statistic", "message"}) {
        // Table names are this code's own, never outside input.
        Statement orphan(
            db, fmt::format("SELECT run_id FROM {} WHERE run_id NOT IN (SELECT id FROM run) LIMIT 1", table));
        if (orphan.step())
            damaged(state_->path, fmt::format("a row of {} belongs to run {}, which the store does not hold",
                                              table, orphan.integer(0)));
    }
    check_run_checksums(db, state_->path, state_->version, nullptr);
}

std::vector<std::int64_t> Store::stored_point_ids(const StudyDescription& study) const {
    sqlite3* db = state_->db;
    std::vector<std::int64_t> ids(study.points.size(), 0);
    if (state_->empty) return ids;
    Statement existing(db, "SELECT base_description FROM study WHERE id = 1");
    if (!existing.step()) return ids;
    same_study(db, existing.text(0), study);
    std::unordered_map<std::string, std::int64_t> stored;
    for (const auto& [id, values] : point_values(db, state_->path))
        stored.emplace(same_point_text(values), id);
    for (std::size_t i = 0; i < study.points.size(); ++i) {
        const auto found = stored.find(same_point_text(study.points[i].values));
        if (found != stored.end()) ids[i] = found->second;
    }
    return ids;
}

namespace {

// The status of a stored run; a text that is none is damage.
RunStatus stored_status(const fs::path& path, std::int64_t run_id, const std::string& text) {
    try {
        const RunStatus status = run_status_from_string(text);
        if (status != RunStatus::Interrupted) return status;
    } catch (const std::invalid_argument&) {}
    damaged(path, fmt::format("run {} has the status \"{}\", which no run is stored with", run_id, text));
}

// A stored run's replication, checked against the largest a study may ask for.
std::int64_t stored_replication(const fs::path& path, std::int64_t run_id, std::int64_t replication) {
    if (replication < 0 || replication >= max_replications)
        damaged(path, fmt::format("run {} has the replication {}, not within 0 .. {}", run_id, replication,
                                  max_replications - 1));
    return replication;
}

// Stored runs: (point, replication) -> reached its end (kept on a retry)?
std::map<std::pair<std::int64_t, std::int64_t>, bool> stored_runs(sqlite3* db, const fs::path& path) {
    std::map<std::pair<std::int64_t, std::int64_t>, bool> runs;
    Statement statement(db, "SELECT point_id, replication, status, id FROM run");
    while (statement.step())
        runs[{statement.integer(0), stored_replication(path, statement.integer(3), statement.integer(1))}] =
            !failed(stored_status(path, statement.integer(3), statement.text(2)));
    return runs;
}

}  // namespace

std::vector<RunKey> Store::missing_runs(const std::vector<std::int64_t>& point_ids, std::int64_t replications,
                                        bool retry_failed) const {
    return missing_runs(point_ids, std::vector<std::int64_t>(point_ids.size(), replications), retry_failed);
}

std::vector<RunKey> Store::missing_runs(const std::vector<std::int64_t>& point_ids,
                                        const std::vector<std::int64_t>& replications,
                                        bool retry_failed) const {
    const auto stored = stored_runs(state_->db, state_->path);
    std::vector<RunKey> missing;
    for (std::size_t i = 0; i < point_ids.size(); ++i) {
        for (std::int64_t r = 0; r < replications[i]; ++r) {
            const auto found = stored.find({point_ids[i], r});
            if (found != stored.end() && (found->second || !retry_failed)) continue;
            missing.push_back({i, point_ids[i], r});
        }
    }
    return missing;
}

namespace {

// Stores one record inside the caller's transaction; false when it is not
// stored (interrupted, or a run that reached its end is there already).
bool insert_record(CommitStatements& statements, const RunRecord& record, const fs::path& path) {
    if (record.status == RunStatus::Interrupted) return false;
    // The point comes with the record (a worker's bytes): one of no point
    // would be a run the store cannot place.
    statements.point.bind(1, record.point_id);
    const bool known_point = statements.point.step();
    statements.point.reset();
    if (!known_point)
        throw StoreError(fmt::format("{}: a record of point {}, which the store does not hold, is not stored",
                                     path.string(), record.point_id));
    Statement& existing = statements.existing;
    existing.bind(1, record.point_id).bind(2, record.replication);
    const bool there = existing.step();
    const bool kept = there && !failed(run_status_from_string(existing.text(1)));
    const std::int64_t replaced = there ? existing.integer(0) : 0;
    existing.reset();
    if (kept) return false;
    if (there) {
        statements.flush();  // the rows kept so far go in before any are deleted
        statements.remove.remove(replaced);
    }
    const auto& p = record.provenance;
    Statement& run = statements.run;
    // Texts unowned: the record and these locals outlive the step.
    const std::string end_reason = joined_lines(record.end_reason);
    const std::string fingerprint = run_output::fingerprint_text(record.fingerprint);
    const std::string module_path = joined_lines(p.module_paths);
    const std::string module_hash = joined_lines(p.module_hashes);
    const std::string checksum = record_checksum(record, fingerprint);
    run.bind(run_parameter("point_id"), record.point_id)
        .bind(run_parameter("replication"), record.replication)
        .bind(run_parameter("seed"), static_cast<std::int64_t>(record.seed))
        .bind_unowned(run_parameter("status"), to_string(record.status))
        .bind_unowned(run_parameter("ended"), record.ended)
        .bind_unowned(run_parameter("end_reason"), end_reason)
        .bind(run_parameter("sim_time"), record.sim_time)
        .bind(run_parameter("duration"), record.duration)
        .bind(run_parameter("events"), static_cast<std::int64_t>(record.events))
        .bind(run_parameter("wall_seconds"), record.wall_seconds)
        .bind(run_parameter("warnings"), static_cast<std::int64_t>(record.warnings))
        .bind(run_parameter("model_errors"), static_cast<std::int64_t>(record.model_errors))
        .bind_unowned(run_parameter("fingerprint"), fingerprint);
    if (record.audit_ok < 0)
        run.bind_null(run_parameter("audit_ok"));
    else
        run.bind(run_parameter("audit_ok"), static_cast<std::int64_t>(record.audit_ok));
    run.bind_unowned(run_parameter("audit_note"), record.audit_note)
        .bind_unowned(run_parameter("command_line"), record.command_line)
        .bind_unowned(run_parameter("host"), p.host)
        .bind_unowned(run_parameter("started"), p.started)
        .bind_unowned(run_parameter("finished"), p.finished)
        .bind_unowned(run_parameter("cpchsim_version"), p.cpchsim_version)
        .bind_unowned(run_parameter("git_commit"), p.git_commit)
        .bind_unowned(run_parameter("compiler"), p.compiler)
        .bind_unowned(run_parameter("module_path"), module_path)
        .bind_unowned(run_parameter("module_hash"), module_hash)
        .bind_unowned(run_parameter("record_checksum"), checksum);
    // The id follows from the point and replication, not the commit order.
    const std::int64_t id = run_id_of(record.point_id, record.replication);
    run.bind(run_parameter("id"), id);
    run.run();

    // Texts as views: the records outlive the transaction.
    for (std::size_t i = 0; i < record.scalars.size(); ++i) {
        const auto& s = record.scalars[i];
        statements.scalar.add({id, static_cast<std::int64_t>(i), s.process, s.model, s.name, s.value});
    }
    for (const auto& m : record.measures) statements.measure.add({id, m.name, m.value});
    for (std::size_t i = 0; i < record.statistics.size(); ++i) {
        const auto& s = record.statistics[i];
        statements.statistic.add({id, static_cast<std::int64_t>(i), s.process, s.model, s.name,
                                  static_cast<std::int64_t>(s.count), s.sum, s.min, s.max, s.rate});
    }
    for (std::size_t i = 0; i < record.messages.size(); ++i) {
        const auto& m = record.messages[i];
        statements.message.add({id, static_cast<std::int64_t>(i), m.time, static_cast<std::int64_t>(m.event),
                                m.process, m.kind, m.text});
    }
    return true;
}

}  // namespace

std::size_t Store::commit(std::span<const RunRecord> records) {
    if (records.empty()) return 0;
    sqlite3* db = state_->db;
    if (!state_->commit) state_->commit = std::make_unique<CommitStatements>(db);
    CommitStatements& statements = *state_->commit;
    // Outside any transaction (where SQLite would ignore it), back on after.
    struct ForeignKeysOff {
        sqlite3* db;
        explicit ForeignKeysOff(sqlite3* d) : db(d) { sql::exec(db, "PRAGMA foreign_keys = OFF"); }
        ~ForeignKeysOff() { sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
    } foreign_keys_off(db);
    sql::Transaction transaction(db);
    // Reset before the transaction ends, committed or rolled back.
    struct ResetAtEnd {
        CommitStatements& statements;
        ~ResetAtEnd() { statements.reset(); }
    } reset_at_end{statements};
    std::size_t stored = 0;
    for (const RunRecord& record : records)
        if (insert_record(statements, record, state_->path)) ++stored;
    statements.flush();
    transaction.commit();
    return stored;
}

bool Store::commit(const RunRecord& record) { return commit(std::span(&record, 1)) == 1; }

StoredStudy Store::study() const {
    sqlite3* db = state_->db;
    StoredStudy study;
    if (state_->empty)
        throw StoreError(fmt::format("{}: the store holds no study yet", state_->path.string()));
    Statement row(
        db, fmt::format("SELECT study_file, scenario_text, scenario_hash, seed, replications, precision, "
                        "created, {} FROM study WHERE id = 1",
                        state_->version >= 3 ? "labels" : "NULL"));
    if (!row.step()) throw StoreError(fmt::format("{}: the store holds no study yet", state_->path.string()));
    study.study_file = row.text(0);
    study.scenario_text = row.text(1);
    study.scenario_hash = row.text(2);
    study.seed = static_cast<std::uint64_t>(row.integer(3));
    study.replications = row.integer(4);
    // Numbers from the file are bounded before they size or count anything.
    if (study.replications < 1 || study.replications > max_replications)
        damaged(state_->path, fmt::format("the study's replications is {}, not within 1 .. {}",
                                          study.replications, max_replications));
    if (!row.is_null(5)) {
        try {
            study.precision = precision_from_json(nlohmann::json::parse(row.text(5)));
        } catch (const nlohmann::json::exception& error) {
            damaged(state_->path,
                    fmt::format("the study's precision is not a precision target ({})", error.what()));
        }
        const auto& p = *study.precision;
        if (p.min < 2 || p.max < p.min || p.max > max_replications ||
            !(p.confidence > 0.0 && p.confidence < 1.0) || !(p.relative_half_width > 0.0))
            damaged(state_->path,
                    fmt::format("the study's precision target is out of range: {}", row.text(5)));
    }
    study.created = row.text(6);
    Statement keys(db, "SELECT position, key FROM varied_key ORDER BY position");
    while (keys.step()) {
        if (keys.integer(0) != static_cast<std::int64_t>(study.keys.size()))
            damaged(state_->path, fmt::format("varied key \"{}\" is at position {}, not {}", keys.text(1),
                                              keys.integer(0), study.keys.size()));
        study.keys.push_back(keys.text(1));
    }
    study.labels.assign(study.keys.size(), std::string());
    if (!row.is_null(7)) {
        try {
            const auto labels = nlohmann::json::parse(row.text(7)).get<std::vector<std::string>>();
            if (labels.size() == study.keys.size()) study.labels = labels;
        } catch (const nlohmann::json::exception&) {
            // Labels are words for figures: unreadable ones give the defaults.
        }
    }
    return study;
}

namespace {

// The points in summary order: the study file's (as last run), then those
// it no longer has, by id; a store older than version 3 has no order of
// the file's: its points go by id, all in the file.
const char* point_order(std::int64_t version) {
    return version >= 3 ? "p.position IS NULL, p.position, p.id" : "p.id";
}
const char* in_file(std::int64_t version) { return version >= 3 ? "p.position IS NOT NULL" : "1"; }

struct StoredPoint {
    std::int64_t id = 0;
    std::vector<ParameterValue> values;
    bool in_file = true;
};

std::vector<StoredPoint> stored_points(sqlite3* db, const fs::path& path, std::int64_t version) {
    auto values = point_values(db, path);
    std::vector<StoredPoint> points;
    Statement statement(
        db, fmt::format("SELECT p.id, {} FROM point p ORDER BY {}", in_file(version), point_order(version)));
    while (statement.step())
        points.push_back(
            {statement.integer(0), std::move(values[statement.integer(0)]), statement.integer(1) != 0});
    return points;
}

}  // namespace

std::vector<PointStatus> Store::point_status(std::int64_t replications) const {
    sqlite3* db = state_->db;
    std::vector<PointStatus> points;
    if (state_->empty) return points;
    if (replications < 0 || replications > max_replications)
        damaged(state_->path, fmt::format("{} replications asked for, more than a study may have ({})",
                                          replications, max_replications));
    for (auto& point : stored_points(db, state_->path, state_->version))
        points.push_back({point.id, std::move(point.values), 0, 0, 0, 0, point.in_file});
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < points.size(); ++i) index[points[i].point_id] = i;
    std::map<std::int64_t, std::set<std::int64_t>> stored;
    Statement runs(db, "SELECT point_id, replication, status, audit_ok, id FROM run");
    while (runs.step()) {
        const std::int64_t run_id = runs.integer(4);
        const auto found = index.find(runs.integer(0));
        if (found == index.end())
            damaged(state_->path, fmt::format("run {} belongs to point {}, which the store does not hold",
                                              run_id, runs.integer(0)));
        auto& point = points[found->second];
        const int audit_ok = runs.is_null(3) ? -1 : static_cast<int>(runs.integer(3));
        stored_replication(state_->path, run_id, runs.integer(1));
        switch (standing(stored_status(state_->path, run_id, runs.text(2)), audit_ok)) {
        case RunStanding::Sound: ++point.done; break;
        case RunStanding::Flagged: ++point.flagged; break;
        case RunStanding::Failed: ++point.failed; break;
        }
        stored[point.point_id].insert(runs.integer(1));
    }
    for (auto& point : points) {
        if (!point.in_file) continue;
        for (std::int64_t r = 0; r < replications; ++r)
            if (stored[point.point_id].count(r) == 0) ++point.missing;
    }
    return points;
}

std::vector<StoredRun> Store::runs() const {
    sqlite3* db = state_->db;
    std::vector<StoredRun> runs;
    if (state_->empty) return runs;
    const auto values = point_values(db, state_->path);
    Statement statement(db, fmt::format("SELECT r.id, r.point_id, r.replication, r.seed, r.status, r.ended, "
                                        "r.end_reason, r.audit_ok, r.audit_note, r.command_line, "
                                        "r.model_errors FROM run r LEFT JOIN point p ON p.id = r.point_id "
                                        "ORDER BY {}, r.replication",
                                        point_order(state_->version)));
    while (statement.step()) {
        StoredRun run;
        run.run_id = statement.integer(0);
        run.point_id = statement.integer(1);
        run.values = run_point(values, state_->path, run.run_id, run.point_id);
        run.replication = stored_replication(state_->path, run.run_id, statement.integer(2));
        run.seed = static_cast<std::uint64_t>(statement.integer(3));
        run.status = stored_status(state_->path, run.run_id, statement.text(4));
        run.ended = statement.text(5);
        run.end_reason = statement.text(6);
        const std::int64_t audit_ok = statement.is_null(7) ? -1 : statement.integer(7);
        if (audit_ok < -1 || audit_ok > 1 || (audit_ok == -1 && !statement.is_null(7)))
            damaged(state_->path,
                    fmt::format("run {} has audit_ok {}, not 0, 1 or NULL", run.run_id, audit_ok));
        run.audit_ok = static_cast<int>(audit_ok);
        run.audit_note = statement.text(8);
        run.command_line = statement.text(9);
        run.model_errors = statement.is_null(10) ? 0 : statement.integer(10);
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace cpchsim::study
