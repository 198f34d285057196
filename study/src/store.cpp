#include <cpchsim/study/store.hpp>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/study/coordinator_lock.hpp>
#include <cpchsim/study/sqlite_statement.hpp>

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

}  // namespace

fs::path default_store_path(const fs::path& study_file) {
    fs::path path = study_file;
    path.replace_extension(".db");
    return path;
}

// The statements of commit(), prepared once per store: a study commits
// thousands of runs.
struct CommitStatements {
    explicit CommitStatements(sqlite3* db)
        : existing(db, "SELECT id, status FROM run WHERE point_id = ? AND replication = ?"),
          remove(db, "DELETE FROM run WHERE id = ?"),
          run(db,
              "INSERT INTO run (point_id, replication, seed, status, ended, end_reason, sim_time, duration, "
              "events, wall_seconds, warnings, model_errors, fingerprint, audit_ok, audit_note, "
              "command_line, "
              "host, started, finished, cpchsim_version, git_commit, compiler, module_path, module_hash) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          scalar(db,
                 "INSERT INTO scalar (run_id, seq, process, model, name, value) VALUES (?, ?, ?, ?, ?, ?)"),
          measure(db, "INSERT OR REPLACE INTO measure (run_id, name, value) VALUES (?, ?, ?)"),
          statistic(db,
                    "INSERT INTO statistic (run_id, seq, process, model, name, count, sum, min, max, rate) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          message(db,
                  "INSERT INTO message (run_id, seq, time, event, process, kind, text) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)") {}
    Statement existing, remove, run, scalar, measure, statistic, message;

    // Every statement back to its start, also after a failure part way.
    void reset() {
        for (Statement* statement : {&existing, &remove, &run, &scalar, &measure, &statistic, &message})
            statement->reset();
    }
};

struct Store::State {
    fs::path path;
    std::optional<CoordinatorLock> lock;  // released after the connection is closed
    sqlite3* db = nullptr;
    std::unique_ptr<CommitStatements> commit;  // made at the first commit
    ~State() {
        commit.reset();
        sqlite3_close_v2(db);
    }

    std::int64_t integer_query(const char* text) const {
        Statement statement(db, text);
        return statement.step() ? statement.integer(0) : 0;
    }
    void make_wide_views(const std::vector<VariedKey>& keys);
};

Store::Store(const fs::path& path, Mode mode) : state_(std::make_unique<State>()) {
    state_->path = path;
    const bool writes = mode != Mode::ReadOnly;
    const int flags = writes ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    std::error_code ec;
    if (!writes && !fs::exists(path, ec))
        throw StoreError(fmt::format("{}: no such study store", path.string()));
    if (mode == Mode::Create) state_->lock.emplace(path);
    if (sqlite3_open_v2(path.c_str(), &state_->db, flags, nullptr) != SQLITE_OK)
        throw StoreError(fmt::format("{}: cannot open the study store: {}", path.string(),
                                     state_->db != nullptr ? sqlite3_errmsg(state_->db) : "out of memory"));
    sqlite3* db = state_->db;
    sqlite3_busy_timeout(db, 10000);
    std::int64_t version = 0;
    std::int64_t tables = 0;
    try {
        version = state_->integer_query("PRAGMA user_version");
        tables = state_->integer_query("SELECT count(*) FROM sqlite_schema");
    } catch (const StoreError&) {
        throw StoreError(fmt::format("{}: not an SQLite file, or a damaged one", path.string()));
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
    if (version != store_schema_version) {
        if (version == 0)
            throw StoreError(
                fmt::format("{}: not a study store (no schema version); give another --db", path.string()));
        throw StoreError(fmt::format("{}: a study store of schema version {}; this cpchsim reads version {}",
                                     path.string(), version, store_schema_version));
    }
    if (writes) {
        sql::exec(db, "PRAGMA journal_mode = WAL");
        // A killed process loses nothing committed; a power cut may lose the
        // last runs, never the file.
        sql::exec(db, "PRAGMA synchronous = NORMAL");
    }
    sql::exec(db, "PRAGMA foreign_keys = ON");
}

Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

const fs::path& Store::path() const { return state_->path; }
void* Store::handle() const { return state_->db; }

// Views with one column per varied key, named as written.
void Store::State::make_wide_views(const std::vector<VariedKey>& keys) {
    std::string columns;
    for (std::size_t i = 0; i < keys.size(); ++i)
        columns += fmt::format(
            " (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = {}) AS {},", i,
            sql::quote_identifier(keys[i].text));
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
}

std::vector<std::int64_t> Store::check_study(const StudyDescription& study) {
    sqlite3* db = state_->db;
    sql::Transaction transaction(db);
    Statement existing(db, "SELECT base_description, replications FROM study WHERE id = 1");
    if (!existing.step()) {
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
        insert.bind(8, std::string_view(app::wall_clock_now()));
        insert.run();
        Statement key(db, "INSERT INTO varied_key (position, key) VALUES (?, ?)");
        for (std::size_t i = 0; i < study.keys.size(); ++i) {
            key.bind(1, static_cast<std::int64_t>(i)).bind(2, std::string_view(study.keys[i].text));
            key.run();
        }
        state_->make_wide_views(study.keys);
    } else {
        const std::string stored = existing.text(0);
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
        Statement update(db,
                         "UPDATE study SET replications = max(replications, ?), precision = ? WHERE id = 1");
        update.bind(1, study.replications);
        if (study.precision)
            update.bind(2, std::string_view(precision_json(*study.precision).dump()));
        else
            update.bind_null(2);
        update.run();
    }
    std::vector<std::int64_t> ids;
    Statement find(db, "SELECT id FROM point WHERE point_key = ?");
    Statement insert_point(db, "INSERT INTO point (point_key) VALUES (?)");
    Statement insert_value(
        db, "INSERT INTO point_value (point_id, position, value, value_text) VALUES (?, ?, ?, ?)");
    for (const auto& point : study.points) {
        const std::string key = point_key(study, point);
        find.bind(1, std::string_view(key));
        if (find.step()) {
            ids.push_back(find.integer(0));
            find.reset();
            continue;
        }
        find.reset();
        insert_point.bind(1, std::string_view(key));
        insert_point.run();
        const std::int64_t id = sqlite3_last_insert_rowid(db);
        for (std::size_t i = 0; i < point.values.size(); ++i) {
            insert_value.bind(1, id).bind(2, static_cast<std::int64_t>(i));
            bind_value(insert_value, 3, point.values[i]);
            insert_value.bind(4, std::string_view(value_text(point.values[i])));
            insert_value.run();
        }
        ids.push_back(id);
    }
    transaction.commit();
    return ids;
}

namespace {

// Stored runs: (point, replication) -> succeeded?
std::map<std::pair<std::int64_t, std::int64_t>, bool> stored_runs(sqlite3* db) {
    std::map<std::pair<std::int64_t, std::int64_t>, bool> runs;
    Statement statement(db, "SELECT point_id, replication, status FROM run");
    while (statement.step())
        runs[{statement.integer(0), statement.integer(1)}] =
            succeeded(run_status_from_string(statement.text(2)));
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
    const auto stored = stored_runs(state_->db);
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

bool Store::commit(const RunRecord& record) {
    if (record.status == RunStatus::Interrupted) return false;
    sqlite3* db = state_->db;
    if (!state_->commit) state_->commit = std::make_unique<CommitStatements>(db);
    CommitStatements& statements = *state_->commit;
    sql::Transaction transaction(db);
    // Reset before the transaction ends, committed or rolled back.
    struct ResetAtEnd {
        CommitStatements& statements;
        ~ResetAtEnd() { statements.reset(); }
    } reset_at_end{statements};
    Statement& existing = statements.existing;
    existing.bind(1, record.point_id).bind(2, record.replication);
    if (existing.step()) {
        if (succeeded(run_status_from_string(existing.text(1)))) return false;
        statements.remove.bind(1, existing.integer(0));
        statements.remove.run();
    }
    existing.reset();
    const auto& p = record.provenance;
    Statement& run = statements.run;
    run.bind(1, record.point_id)
        .bind(2, record.replication)
        .bind(3, static_cast<std::int64_t>(record.seed))
        .bind(4, to_string(record.status))
        .bind(5, std::string_view(record.ended))
        .bind(6, std::string_view(joined_lines(record.end_reason)))
        .bind(7, record.sim_time)
        .bind(8, record.duration)
        .bind(9, static_cast<std::int64_t>(record.events))
        .bind(10, record.wall_seconds)
        .bind(11, static_cast<std::int64_t>(record.warnings))
        .bind(12, static_cast<std::int64_t>(record.model_errors))
        .bind(13, std::string_view(app::fingerprint_text(record.fingerprint)));
    if (record.audit_ok < 0)
        run.bind_null(14);
    else
        run.bind(14, static_cast<std::int64_t>(record.audit_ok));
    run.bind(15, std::string_view(record.audit_note))
        .bind(16, std::string_view(record.command_line))
        .bind(17, std::string_view(p.host))
        .bind(18, std::string_view(p.started))
        .bind(19, std::string_view(p.finished))
        .bind(20, std::string_view(p.cpchsim_version))
        .bind(21, std::string_view(p.git_commit))
        .bind(22, std::string_view(p.compiler))
        .bind(23, std::string_view(joined_lines(p.module_paths)))
        .bind(24, std::string_view(joined_lines(p.module_hashes)));
    run.run();
    const std::int64_t id = sqlite3_last_insert_rowid(db);

    Statement& scalar = statements.scalar;
    for (std::size_t i = 0; i < record.scalars.size(); ++i) {
        const auto& s = record.scalars[i];
        scalar.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, std::string_view(s.process));
        scalar.bind(4, std::string_view(s.model)).bind(5, std::string_view(s.name)).bind(6, s.value);
        scalar.run();
    }
    Statement& measure = statements.measure;
    for (const auto& m : record.measures) {
        measure.bind(1, id).bind(2, std::string_view(m.name)).bind(3, m.value);
        measure.run();
    }
    Statement& statistic = statements.statistic;
    for (std::size_t i = 0; i < record.statistics.size(); ++i) {
        const auto& s = record.statistics[i];
        statistic.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, std::string_view(s.process));
        statistic.bind(4, std::string_view(s.model)).bind(5, std::string_view(s.name));
        statistic.bind(6, static_cast<std::int64_t>(s.count)).bind(7, s.sum).bind(8, s.min).bind(9, s.max);
        statistic.bind(10, s.rate);
        statistic.run();
    }
    Statement& message = statements.message;
    for (std::size_t i = 0; i < record.messages.size(); ++i) {
        const auto& m = record.messages[i];
        message.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, m.time);
        message.bind(4, static_cast<std::int64_t>(m.event)).bind(5, std::string_view(m.process));
        message.bind(6, std::string_view(m.kind)).bind(7, std::string_view(m.text));
        message.run();
    }
    transaction.commit();
    return true;
}

StoredStudy Store::study() const {
    sqlite3* db = state_->db;
    StoredStudy study;
    Statement row(db,
                  "SELECT study_file, scenario_text, scenario_hash, seed, replications, precision, created "
                  "FROM study WHERE id = 1");
    if (!row.step()) throw StoreError(fmt::format("{}: the store holds no study yet", state_->path.string()));
    study.study_file = row.text(0);
    study.scenario_text = row.text(1);
    study.scenario_hash = row.text(2);
    study.seed = static_cast<std::uint64_t>(row.integer(3));
    study.replications = row.integer(4);
    if (!row.is_null(5)) study.precision = precision_from_json(nlohmann::json::parse(row.text(5)));
    study.created = row.text(6);
    Statement keys(db, "SELECT key FROM varied_key ORDER BY position");
    while (keys.step()) study.keys.push_back(keys.text(0));
    return study;
}

namespace {

std::map<std::int64_t, std::vector<ParameterValue>> point_values(sqlite3* db) {
    std::map<std::int64_t, std::vector<ParameterValue>> values;
    Statement statement(db,
                        "SELECT p.id, v.value FROM point p LEFT JOIN point_value v ON v.point_id = p.id "
                        "ORDER BY p.id, v.position");
    while (statement.step()) {
        auto& point = values[statement.integer(0)];
        if (!statement.is_null(1)) point.push_back(column_value(statement, 1));
    }
    return values;
}

}  // namespace

std::vector<PointStatus> Store::point_status(std::int64_t replications) const {
    sqlite3* db = state_->db;
    std::vector<PointStatus> points;
    for (auto& [id, values] : point_values(db)) points.push_back({id, std::move(values), 0, 0, 0});
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < points.size(); ++i) index[points[i].point_id] = i;
    std::map<std::int64_t, std::set<std::int64_t>> stored;
    Statement runs(db, "SELECT point_id, replication, status FROM run");
    while (runs.step()) {
        auto& point = points[index.at(runs.integer(0))];
        if (succeeded(run_status_from_string(runs.text(2))))
            ++point.done;
        else
            ++point.failed;
        stored[point.point_id].insert(runs.integer(1));
    }
    for (auto& point : points) {
        for (std::int64_t r = 0; r < replications; ++r)
            if (stored[point.point_id].count(r) == 0) ++point.missing;
    }
    return points;
}

std::vector<StoredRun> Store::runs() const {
    sqlite3* db = state_->db;
    const auto values = point_values(db);
    std::vector<StoredRun> runs;
    Statement statement(db,
                        "SELECT id, point_id, replication, seed, status, ended, end_reason, audit_ok, "
                        "audit_note, command_line FROM run ORDER BY point_id, replication");
    while (statement.step()) {
        StoredRun run;
        run.run_id = statement.integer(0);
        run.point_id = statement.integer(1);
        run.values = values.at(run.point_id);
        run.replication = statement.integer(2);
        run.seed = static_cast<std::uint64_t>(statement.integer(3));
        run.status = run_status_from_string(statement.text(4));
        run.ended = statement.text(5);
        run.end_reason = statement.text(6);
        run.audit_ok = statement.is_null(7) ? -1 : static_cast<int>(statement.integer(7));
        run.audit_note = statement.text(8);
        run.command_line = statement.text(9);
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace cpchsim::study
