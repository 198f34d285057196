#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include <cpchsim/run_output/result_writers.hpp>

#include "store_internal.hpp"

namespace cpchsim::study {

using namespace store_detail;

namespace {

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

namespace store_detail {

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

}  // namespace store_detail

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

}  // namespace cpchsim::study
