/*
 * Keeps a study, its points and its runs in one SQLite file, and checks what it reads back before
 * using it. The constructor settles the lock, the schema and the connection's settings;
 * record_study then writes the study and its points, missing_runs tells what is still to be run,
 * and commit stores finished runs in batches. Points are matched by their values and runs by point
 * and replication, so a study can be resumed after its file was reordered or extended. The reading
 * methods treat rows that contradict each other as damage to the file instead of working around
 * them. The methods share one connection and the schema version found on opening, which selects
 * the SQL where older stores differ.
 */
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

#include "store_internal.hpp"

namespace cpchsim::study {

// Declared extern because a constant at namespace scope is otherwise private to its source file.
extern const char* const store_schema_sql;

namespace fs = std::filesystem;
using sql::Statement;

namespace store_detail {

// Binds the value in its own SQL type, the counterpart of column_value, so that a number does not
// come back as text.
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

// Goes by the type of the stored value, not by a declared column type. Whatever is neither an
// integer nor a float is read as text, and NULL becomes an empty string.
ParameterValue column_value(const Statement& statement, int column) {
    switch (statement.type(column)) {
    case SQLITE_INTEGER: return statement.integer(column);
    case SQLITE_FLOAT: return statement.real(column);
    default: return statement.text(column);
    }
}

// The names written here are those precision_from_json reads; a change to one needs the same
// change in the other, and stores already written keep the old names.
nlohmann::json precision_json(const Precision& p) {
    return {{"scalars", p.scalars},
            {"relative_half_width", p.relative_half_width},
            {"confidence", p.confidence},
            {"min", p.min},
            {"max", p.max}};
}

// A missing or mistyped field throws a JSON exception, which study() reports as damage.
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
        // Flattening turns nested objects into paths, {"a": {"b": 1}} into "/a/b": 1, so two
        // descriptions can be compared leaf by leaf with plain lookups.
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
    // The first loop walks the stored paths and cannot see additions; this one finds the paths
    // that exist just in the new description.
    for (auto& [path, value] : after.items())
        if (!before.contains(path)) lines += fmt::format("    {}: new, {}\n", path, value.dump());
    // Texts that differ in spacing or key order alone give no line, and the general sentence is
    // returned so that the message is not left empty.
    return lines.empty() ? "    the scenario differs\n" : lines;
}

}  // namespace store_detail

using namespace store_detail;

// Puts the store beside the study file: "dir/sweep.txt" gives "dir/sweep.db", and a name without
// an extension gets one.
fs::path default_store_path(const fs::path& study_file) {
    fs::path path = study_file;
    path.replace_extension(".db");
    return path;
}

// Opening is one sequence whose order matters (the lock before the
// connection, the mode's settings before the schema's check, the schema
// before any read): kept whole so that the order reads top to bottom.
Store::Store(const fs::path& path, Mode mode) : state_(std::make_unique<State>()) {
    state_->path = path;
    const bool writes = mode != Mode::ReadOnly;
    const int flags = writes ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    std::error_code ec;
    // Opening for reading does not create a file, so a missing one is reported in plain words
    // here. With the error code passed, exists() does not throw, and a path that cannot be
    // examined counts as missing.
    if (!writes && !fs::exists(path, ec))
        throw StoreError(fmt::format("{}: no such study store", path.string()));
    if (const std::string kind = conventions::not_a_regular_file(path); !kind.empty())
        throw StoreError(
            fmt::format("{}: {}, not a study store (a study store is an SQLite file); give another {}",
                        path.string(), kind, writes ? "--db" : "store"));
    // Create alone takes the coordinator lock, and it is kept in the state beyond this
    // constructor. Another writing mode can therefore open a store that a coordinator is using.
    if (mode == Mode::Create) state_->lock.emplace(path);
    // SQLite usually hands out a connection even when opening fails, and the message is read from
    // it; a null one means that there was no memory for it.
    if (sqlite3_open_v2(path.c_str(), &state_->db, flags, nullptr) != SQLITE_OK)
        throw StoreError(fmt::format("{}: cannot open the study store: {}", path.string(),
                                     state_->db != nullptr ? sqlite3_errmsg(state_->db) : "out of memory"));
    sqlite3* db = state_->db;
    // A lock held by another connection is waited for up to 10000 ms before a statement fails as
    // busy.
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
        // Opening does not yet read the file, so unreadable content first shows in the query
        // above. Corruption codes are reported as damage; other codes mean that the file could not
        // be read from here, which says nothing about its content.
        const int code = sqlite3_errcode(db);
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) cannot_read_here(path, db);
        damaged(path, fmt::format("SQLite cannot read it ({}); if it is no study store, give another {}",
                                  sqlite3_errmsg(db), writes ? "--db" : "store"));
    }
    // A new or empty file. The journal mode is set before the transaction because SQLite cannot
    // switch to WAL inside one.
    if (version == 0 && tables == 0 && writes) {
        sql::exec(db, "PRAGMA journal_mode = WAL");
        // The transaction takes the write lock at once, so of two processes that both saw an empty
        // file the second waits, then counts the tables and leaves the schema alone.
        sql::Transaction transaction(db);
        // Looked at again inside the transaction: a --status beside the
        // coordinator may have made the schema since.
        if (state_->integer_query("SELECT count(*) FROM sqlite_schema") == 0) sql::exec(db, store_schema_sql);
        transaction.commit();
        // Read again since the schema may come from this process or from another. tables keeps its
        // old 0, so from here on the version decides whether the store is empty.
        version = state_->integer_query("PRAGMA user_version");
    }
    // An empty file read beside a coordinator that is making the schema: a
    // store with no study yet.
    state_->empty = version == 0 && tables == 0;
    // There are no tables to check or query. study(), runs(), point_status(), has_study() and
    // stored_point_ids() test the flag before they touch a table.
    if (state_->empty && !writes) return;
    // Version 0 at this point means a database that has tables but no schema version, which is
    // some other program's file.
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
    // A query that fails while the tables are examined is reported as damage, whereas a returned
    // fault may also mean that the file is no study store.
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
        // Just a writing mode migrates. A store opened for reading keeps its older version, and
        // point_order, in_file and study() adapt their SQL to it.
        if (version < store_schema_version) version = migrate(db, path, version);
        if (mode == Mode::Create) {
            record_coordinator(db);
            state_->coordinating = true;
        }
    }
    state_->version = version;
    // SQLite keeps this setting per connection and it is normally off at the start, so it has to
    // be set each time a store is opened. commit() turns it off for the length of a batch.
    sql::exec(db, "PRAGMA foreign_keys = ON");
}

// Defined here, where State is a complete type, because destroying the unique_ptr to it needs the
// full definition.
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
    // Paths and hashes of several modules are stored in one column, separated by line feeds;
    // char(10) is replaced so that each set reads as one line, "a, b (h1, h2)".
    provenance.modules = distinct_rows(db,
                                       "SELECT DISTINCT replace(module_path, char(10), ', ') || ' (' || "
                                       "replace(module_hash, char(10), ', ') "
                                       "|| ')' FROM run WHERE module_path <> '' ORDER BY 1");
    provenance.hosts = distinct_rows(db, "SELECT DISTINCT host FROM run WHERE host <> '' ORDER BY 1");
    // nullif turns empty times into NULL, which min and max skip; otherwise an empty text would
    // always be the earliest. total() gives 0.0 for a table without rows where sum() would give
    // NULL.
    sql::Statement totals(db,
                          "SELECT min(nullif(started, '')), max(nullif(finished, '')), total(wall_seconds), "
                          "total(events) FROM run");
    if (totals.step()) {
        provenance.first_started = totals.is_null(0) ? "" : totals.text(0);
        provenance.last_finished = totals.is_null(1) ? "" : totals.text(1);
        provenance.wall_seconds = totals.real(2);
        // total() returns a floating-point number, hence the cast; the count is exact up to 2^53
        // events.
        provenance.events = static_cast<std::int64_t>(totals.real(3));
    }
    return provenance;
}

// Keeps the first messages in the order they were recorded and counts the rest: with a limit of 10
// and 14 messages, first holds 10 and more is 4. A limit of 0 gives the count alone.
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

// Holds several reads to one state of the store. DEFERRED takes no lock yet: the state is fixed by
// the first read after this, not by this line. SQLite has no nested BEGIN, so methods that open a
// transaction on the same connection cannot run while the snapshot lives, and the store must
// outlive it.
Store::ReadSnapshot::ReadSnapshot(const Store& store) : db_(store.handle()) {
    sql::exec(static_cast<sqlite3*>(db_), "BEGIN DEFERRED");
}

// Ends the read transaction. Its result is ignored, since a destructor should not throw.
Store::ReadSnapshot::~ReadSnapshot() {
    sqlite3_exec(static_cast<sqlite3*>(db_), "ROLLBACK", nullptr, nullptr, nullptr);
}

void* Store::handle() const { return state_->db; }

// Views with one column per varied key, named as written.

namespace {

// Every point's values, one per varied key in key order: a point with a
// value missing, one too many or one at no key's position is damage.
std::map<std::int64_t, std::vector<ParameterValue>> point_values(sqlite3* db, const fs::path& path) {
    // The number of varied keys is the measure for each point below: a complete point has the
    // positions 0 to keys - 1.
    Statement count(db, "SELECT count(*) FROM varied_key");
    const std::int64_t keys = count.step() ? count.integer(0) : 0;
    std::map<std::int64_t, std::vector<ParameterValue>> values;
    Statement statement(
        db,
        "SELECT p.id, v.position, v.value FROM point p LEFT JOIN point_value v ON v.point_id = p.id "
        "ORDER BY p.id, v.position");
    while (statement.step()) {
        auto& point = values[statement.integer(0)];
        // The left join gives a point without values one row with a NULL position. Its entry was
        // made on the line before, so it is still counted and checked, and in a study without
        // varied keys such a point is valid.
        if (statement.is_null(1)) continue;
        // Rows come in order of position, so the next position must equal the number of values
        // gathered so far. Positions 0, 1, 3 stop at 3, where two values are held, and a repeated
        // 0 stops at its second row.
        if (statement.integer(1) != static_cast<std::int64_t>(point.size()) || statement.integer(1) >= keys)
            damaged(path, fmt::format("point {} has a value at position {} of {} varied keys",
                                      statement.integer(0), statement.integer(1), keys));
        point.push_back(column_value(statement, 2));
    }
    if (values.size() > max_points)
        damaged(path, fmt::format("it holds {} points, more than a study may have ({})", values.size(),
                                  max_points));
    // Catches values missing at the end, which the check in the loop cannot see: positions 0 and 1
    // of three keys are in order but incomplete.
    for (const auto& [id, point] : values)
        if (static_cast<std::int64_t>(point.size()) != keys)
            damaged(path, fmt::format("point {} has {} values for {} varied keys", id, point.size(), keys));
    return values;
}

// The values of the point a run belongs to; a run of no point is damage.
const std::vector<ParameterValue>& run_point(
    const std::map<std::int64_t, std::vector<ParameterValue>>& values, const fs::path& path,
    std::int64_t run_id, std::int64_t point_id) {
    // Returns a reference into the map, so the map must outlive its use.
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
    // The row has the fixed id 1, by which the other statements find it: a store holds one study.
    // This runs inside the transaction of record_study.
    Statement insert(db,
                     "INSERT INTO study (id, study_file, scenario_text, scenario_hash, base_description, "
                     "seed, replications, precision, created) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, std::string_view(study.file))
        .bind(2, std::string_view(study.scenario_text))
        .bind(3, std::string_view(study.scenario_hash))
        .bind(4, std::string_view(study.base_description))
        .bind(5, static_cast<std::int64_t>(study.seed))
        .bind(6, study.replications);
    // A study without a precision target stores NULL, which study() reads back as no target. The
    // JSON text is a temporary, which is fine because this bind copies it.
    if (study.precision)
        insert.bind(7, std::string_view(precision_json(*study.precision).dump()));
    else
        insert.bind_null(7);
    insert.bind(8, std::string_view(run_output::wall_clock_now()));
    insert.run();
    Statement key(db, "INSERT INTO varied_key (position, key) VALUES (?, ?)");
    // The position is the key's index in the study, and point values are stored under the same
    // number, which ties a value to its key.
    for (std::size_t i = 0; i < study.keys.size(); ++i) {
        key.bind(1, static_cast<std::int64_t>(i)).bind(2, std::string_view(study.keys[i].text));
        key.run();
    }
}

// A stored study met again: the same base and keys (or StudyChanged), a
// replication count that only grows, the precision target as now given.
void update_study(sqlite3* db, const std::string& stored_base, const StudyDescription& study) {
    // Comes before the update, so a study that does not match is refused with nothing changed.
    same_study(db, stored_base, study);
    // With two arguments max is SQLite's scalar function: a stored count of 20 stays 20 when 10
    // are asked for and becomes 30 when 30 are. The precision has no such rule and is replaced,
    // even by NULL.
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
    // Clears the positions of all points first; the loop below then sets those the file has, and
    // what remains NULL is exactly what it no longer has.
    sql::exec(db, "UPDATE point SET position = NULL");
    std::vector<std::int64_t> ids;
    std::unordered_map<std::string, std::int64_t> stored;
    // The map is walked by increasing id and emplace does not overwrite, so if two stored points
    // had the same value text, the lower id would be used.
    for (const auto& [id, values] : point_values(db, path)) stored.emplace(same_point_text(values), id);
    Statement insert_point(db, "INSERT INTO point (point_key) VALUES (?)");
    Statement place(db, "UPDATE point SET position = ? WHERE id = ?");
    Statement insert_value(
        db, "INSERT INTO point_value (point_id, position, value, value_text) VALUES (?, ?, ?, ?)");
    for (const auto& point : study.points) {
        const auto found = stored.find(same_point_text(point.values));
        if (found != stored.end()) {
            ids.push_back(found->second);
            // The position is the point's index in the file. The id was already added here, hence
            // size() - 1; the branch for new points uses size() because it adds the id last.
            place.bind(1, static_cast<std::int64_t>(ids.size() - 1)).bind(2, ids.back());
            place.run();
            continue;
        }
        const std::string key = point_key(study, point);
        insert_point.bind(1, std::string_view(key));
        insert_point.run();
        // Has to be read before the values are inserted, since each insert on the connection may
        // change the last row id.
        const std::int64_t id = sqlite3_last_insert_rowid(db);
        place.bind(1, static_cast<std::int64_t>(ids.size())).bind(2, id);
        place.run();
        for (std::size_t i = 0; i < point.values.size(); ++i) {
            insert_value.bind(1, id).bind(2, static_cast<std::int64_t>(i));
            bind_value(insert_value, 3, point.values[i]);
            // The text is stored next to the typed value; comparisons in this code use the typed
            // value, read back through column_value.
            insert_value.bind(4, std::string_view(value_text(point.values[i])));
            insert_value.run();
        }
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

// Makes the store agree with the study and returns the ids of its points in the study's order. It
// is one transaction, so an exception, such as a changed study, leaves the store as it was.
std::vector<std::int64_t> Store::record_study(const StudyDescription& study) {
    sqlite3* db = state_->db;
    sql::Transaction transaction(db);
    Statement existing(db, "SELECT base_description FROM study WHERE id = 1");
    if (!existing.step()) {
        insert_study(db, study);
        std::vector<std::string> keys;
        for (const auto& k : study.keys) keys.push_back(k.text);
        // Needed just for a new study: the views have one column per varied key, and same_study
        // refuses a study whose keys differ later.
        state_->make_wide_views(keys);
    } else {
        update_study(db, existing.text(0), study);
    }
    // The query stopped on its row and is still open; resetting ends the read. The stored
    // description had to be used before this, as the column is gone afterwards.
    existing.reset();
    record_labels(db, study);
    // The table must reach the largest number of replications a point may get: with 10
    // replications and a precision maximum of 50 it is filled for 50.
    fill_student_t(db,
                   study.precision ? std::max(study.precision->max, study.replications) : study.replications);
    std::vector<std::int64_t> ids = place_points(db, state_->path, study);
    record_study_checksum(db);
    transaction.commit();
    return ids;
}

// False means that the store has neither study, runs nor points; runs or points without a study
// row are reported as damage, since their seed and keys would be unknown.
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

// The reading counterpart of place_points: it matches points by value in the same way but adds
// nothing. The result has one id per point of the study, and 0 marks a point not stored, a number
// SQLite does not hand out by itself as a row id. A study with another base or other keys is
// refused by same_study, as in record_study.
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
    // Two cases end as damage: a text that names no status, which throws, and the interrupted
    // status, which is valid elsewhere but which insert_record does not store.
    try {
        const RunStatus status = run_status_from_string(text);
        if (status != RunStatus::Interrupted) return status;
    } catch (const std::invalid_argument&) {}
    damaged(path, fmt::format("run {} has the status \"{}\", which no run is stored with", run_id, text));
}

// A stored run's replication, checked against the largest a study may ask for.
std::int64_t stored_replication(const fs::path& path, std::int64_t run_id, std::int64_t replication) {
    // Replications count from 0, so the maximum itself is already out of range. Callers may size
    // vectors by this number, as the search code does, and a damaged value must not become a huge
    // allocation.
    if (replication < 0 || replication >= max_replications)
        damaged(path, fmt::format("run {} has the replication {}, not within 0 .. {}", run_id, replication,
                                  max_replications - 1));
    return replication;
}

// Stored runs: (point, replication) -> reached its end (kept on a retry)?
std::map<std::pair<std::int64_t, std::int64_t>, bool> stored_runs(sqlite3* db, const fs::path& path) {
    // Maps to true for a run that reached its end and to false for a failed one; a pair that is
    // absent has no run at all. missing_runs needs all three cases apart.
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
    // The same number for each point, passed on to the overload that takes one count per point.
    return missing_runs(point_ids, std::vector<std::int64_t>(point_ids.size(), replications), retry_failed);
}

// replications must have an entry for each point id. With 3 replications, 0 ended and 1 failed,
// the missing ones are 1 and 2 when failed runs are retried and just 2 otherwise. An id of 0, a
// point not stored, matches no run, so all its replications are missing.
std::vector<RunKey> Store::missing_runs(const std::vector<std::int64_t>& point_ids,
                                        const std::vector<std::int64_t>& replications,
                                        bool retry_failed) const {
    const auto stored = stored_runs(state_->db, state_->path);
    std::vector<RunKey> missing;
    for (std::size_t i = 0; i < point_ids.size(); ++i) {
        for (std::int64_t r = 0; r < replications[i]; ++r) {
            const auto found = stored.find({point_ids[i], r});
            if (found != stored.end() && (found->second || !retry_failed)) continue;
            // Listed by point and then by replication. The first field is the index into
            // point_ids, which lets the caller find the point in its own list.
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
    // Foreign keys are off while commit() runs, so this lookup takes the place of the constraint.
    const bool known_point = statements.point.step();
    statements.point.reset();
    if (!known_point)
        throw StoreError(fmt::format("{}: a record of point {}, which the store does not hold, is not stored",
                                     path.string(), record.point_id));
    Statement& existing = statements.existing;
    existing.bind(1, record.point_id).bind(2, record.replication);
    const bool there = existing.step();
    // A run that reached its end stays as it is, so committing the same record twice has no effect
    // the second time. A failed run gives way to the new record.
    const bool kept = there && !failed(run_status_from_string(existing.text(1)));
    // The id is taken before the reset, after which the columns can no longer be read.
    const std::int64_t replaced = there ? existing.integer(0) : 0;
    existing.reset();
    if (kept) return false;
    if (there) {
        // A batch may hold a failed run and its retry, and both get the same run id. Were the
        // first run's rows still waiting in the buffers, the removal would miss them and they
        // would be written under the retry's id.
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
    // Parameters are looked up by name, so this order need not follow that of the statement. run()
    // clears the bindings at the end, which is why each record binds its full set again.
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
    // A negative audit_ok means that there is no audit result. It is stored as NULL, and runs()
    // and point_status() read it back as -1.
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
    // A retry has the id of the run it replaces, so the old row must be gone before this insert.
    run.bind(run_parameter("id"), id);
    run.run();

    // Texts as views: the records outlive the transaction.
    for (std::size_t i = 0; i < record.scalars.size(); ++i) {
        const auto& s = record.scalars[i];
        // The index is stored because table rows have no order of their own. The inserter may hold
        // these views until commit() flushes, so the record must stay unchanged until then.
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
    // True means accepted into the batch; scalars, measures, statistics and messages may still
    // wait in the buffers.
    return true;
}

}  // namespace

// Stores a batch in one transaction and returns how many records were new or replaced a failed
// run. An exception at one record, such as one of an unknown point, undoes the whole batch.
std::size_t Store::commit(std::span<const RunRecord> records) {
    if (records.empty()) return 0;
    sqlite3* db = state_->db;
    // Prepared at the first commit and kept in the state, so later batches do not prepare the
    // statements again.
    if (!state_->commit) state_->commit = std::make_unique<CommitStatements>(db);
    CommitStatements& statements = *state_->commit;
    // Outside any transaction (where SQLite would ignore it), back on after.
    struct ForeignKeysOff {
        // Declared before the transaction and so destroyed after it: by then the transaction has
        // ended and SQLite accepts the setting again.
        sqlite3* db;
        explicit ForeignKeysOff(sqlite3* d) : db(d) { sql::exec(db, "PRAGMA foreign_keys = OFF"); }
        ~ForeignKeysOff() { sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
    } foreign_keys_off(db);
    sql::Transaction transaction(db);
    // Reset before the transaction ends, committed or rolled back.
    struct ResetAtEnd {
        CommitStatements& statements;
        // Destroyed before the transaction, so after an exception the open statements are reset
        // and the buffered views dropped before the rollback runs. The next batch then starts with
        // empty buffers.
        ~ResetAtEnd() { statements.reset(); }
    } reset_at_end{statements};
    std::size_t stored = 0;
    for (const RunRecord& record : records)
        if (insert_record(statements, record, state_->path)) ++stored;
    // Without this the last rows, too few for a full statement, would miss the transaction.
    statements.flush();
    transaction.commit();
    return stored;
}

// False when the record was not stored, because it was interrupted or its run had already reached
// its end.
bool Store::commit(const RunRecord& record) { return commit(std::span(&record, 1)) == 1; }

StoredStudy Store::study() const {
    sqlite3* db = state_->db;
    StoredStudy study;
    if (state_->empty)
        throw StoreError(fmt::format("{}: the store holds no study yet", state_->path.string()));
    // Labels exist from version 3 on. An older store selects NULL in their place, so the column
    // numbers below hold for both.
    Statement row(
        db, fmt::format("SELECT study_file, scenario_text, scenario_hash, seed, replications, precision, "
                        "created, {} FROM study WHERE id = 1",
                        state_->version >= 3 ? "labels" : "NULL"));
    if (!row.step()) throw StoreError(fmt::format("{}: the store holds no study yet", state_->path.string()));
    study.study_file = row.text(0);
    study.scenario_text = row.text(1);
    study.scenario_hash = row.text(2);
    // The seed is unsigned but SQLite integers are signed; the casts keep the bits, so 2^64 - 1 is
    // stored as -1 and comes back unchanged.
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
        // The last two conditions are written as negations so that NaN, for which each comparison
        // is false, is refused too. At least 2 runs are needed because one run alone gives no
        // spread to estimate a half-width from.
        if (p.min < 2 || p.max < p.min || p.max > max_replications ||
            !(p.confidence > 0.0 && p.confidence < 1.0) || !(p.relative_half_width > 0.0))
            damaged(state_->path,
                    fmt::format("the study's precision target is out of range: {}", row.text(5)));
    }
    study.created = row.text(6);
    Statement keys(db, "SELECT position, key FROM varied_key ORDER BY position");
    while (keys.step()) {
        // Keys must lie at 0, 1, 2 and so on without gaps, because point values refer to a key by
        // this position.
        if (keys.integer(0) != static_cast<std::int64_t>(study.keys.size()))
            damaged(state_->path, fmt::format("varied key \"{}\" is at position {}, not {}", keys.text(1),
                                              keys.integer(0), study.keys.size()));
        study.keys.push_back(keys.text(1));
    }
    // One empty label per key is set first, so labels and keys have the same length whatever
    // follows.
    study.labels.assign(study.keys.size(), std::string());
    if (!row.is_null(7)) {
        try {
            const auto labels = nlohmann::json::parse(row.text(7)).get<std::vector<std::string>>();
            // A list of another length is ignored as a whole, since its entries could not be
            // matched to keys by index.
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
    // SQLite sorts NULL first, which would put the dropped points ahead of the file's. The leading
    // test is 0 for a point with a position and 1 without, so it puts them last. Queries using
    // this text must name the point table p.
    return version >= 3 ? "p.position IS NULL, p.position, p.id" : "p.id";
}
const char* in_file(std::int64_t version) { return version >= 3 ? "p.position IS NOT NULL" : "1"; }

struct StoredPoint {
    std::int64_t id = 0;
    std::vector<ParameterValue> values;
    bool in_file = true;
};

// Brings together the checked values, which point_values returns by id, and the order and presence
// in the file, which the query here gives.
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

// Counts the stored runs of each point by standing, and how many of the first replications are not
// there. With replications of 0 nothing is counted as missing.
std::vector<PointStatus> Store::point_status(std::int64_t replications) const {
    sqlite3* db = state_->db;
    std::vector<PointStatus> points;
    if (state_->empty) return points;
    if (replications < 0 || replications > max_replications)
        damaged(state_->path, fmt::format("{} replications asked for, more than a study may have ({})",
                                          replications, max_replications));
    // The four zeros are the run counts, filled in below. point.in_file is copied since points
    // dropped from the file are listed as well.
    for (auto& point : stored_points(db, state_->path, state_->version))
        points.push_back({point.id, std::move(point.values), 0, 0, 0, 0, point.in_file});
    // Maps a point id to its place in the list, so that each run finds its point without a search
    // through the summary order.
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
        // Called for its check alone; the number itself is read again further down.
        stored_replication(state_->path, run_id, runs.integer(1));
        switch (standing(stored_status(state_->path, run_id, runs.text(2)), audit_ok)) {
        case RunStanding::Sound: ++point.done; break;
        case RunStanding::Flagged: ++point.flagged; break;
        case RunStanding::Failed: ++point.failed; break;
        }
        // A run of any standing is noted, so a failed or flagged one is counted under its own
        // heading and not as missing too. With 5 replications and runs 0, 1 and 4 stored, 2 are
        // missing.
        stored[point.point_id].insert(runs.integer(1));
    }
    for (auto& point : points) {
        // A point the file no longer has is not due to be run, so its missing count stays 0 while
        // its stored runs are still counted.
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
    // Read once for all runs; run_point then copies a point's values into each of its runs.
    const auto values = point_values(db, state_->path);
    // The left join keeps a run whose point is gone, so that run_point reports it as damage; an
    // inner join would drop it silently. Runs come in the summary order of their points and then
    // by replication.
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
        // In memory -1 stands for NULL. A -1 actually written in the column is refused, hence the
        // second look at is_null.
        if (audit_ok < -1 || audit_ok > 1 || (audit_ok == -1 && !statement.is_null(7)))
            damaged(state_->path,
                    fmt::format("run {} has audit_ok {}, not 0, 1 or NULL", run.run_id, audit_ok));
        run.audit_ok = static_cast<int>(audit_ok);
        run.audit_note = statement.text(8);
        run.command_line = statement.text(9);
        // A store may hold NULL here, which is read as no model errors.
        run.model_errors = statement.is_null(10) ? 0 : statement.integer(10);
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace cpchsim::study
