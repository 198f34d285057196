/*
 * Wraps the SQLite C interface so that failures become exceptions and handles are released by
 * destructors. A Statement is bound, stepped, read column by column and then reset for its next
 * use. RowInserter gathers rows and writes many with one such statement, and Transaction rolls
 * back unless it was committed. The texts that RowInserter holds are views, so their owners must
 * keep them until the rows are written or cleared.
 */
#include <cpchsim/study/sqlite_statement.hpp>

#include <fmt/format.h>

namespace cpchsim::study::sql {

// Reads the connection's last error, so it has to be called straight after the failing call,
// before another one replaces that error. A database without a file name is called "study store"
// in the message.
void fail(sqlite3* db, std::string_view what) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string name = file != nullptr && *file != '\0' ? file : "study store";
    // A file cut short or overwritten in part.
    const int code = sqlite3_errcode(db);
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) damaged(name, sqlite3_errmsg(db));
    throw StoreError(fmt::format("{}: {}: {}", name, what, sqlite3_errmsg(db)));
}

void exec(sqlite3* db, const char* text) {
    char* message = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &message) == SQLITE_OK) return;
    // Copied into a string because SQLite allocated the message and it is freed before the
    // exception is built.
    const std::string reason = message != nullptr ? message : "unknown failure";
    sqlite3_free(message);
    const char* file = sqlite3_db_filename(db, "main");
    throw StoreError(fmt::format("{}: {}", file != nullptr && *file != '\0' ? file : "study store", reason));
}

// An inner quote is doubled, as SQL asks: a"b becomes "a""b", which stays one identifier.
std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The length is passed, so the text needs no terminating zero. SQLite compiles the first statement
// of the text and nothing after it.
Statement::Statement(sqlite3* db, std::string_view text) : db_(db) {
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &statement_, nullptr) != SQLITE_OK)
        fail(db, "cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    // NaN goes in as NULL, and real() turns NULL back into NaN, so a missing number survives the
    // round trip.
    if (std::isnan(value)) return bind_null(index);
    if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning; a temporary string may be passed.
Statement& Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "cannot bind a value");
    return *this;
}

// Binds without a copy: the bytes must stay in place and unchanged until the statement has been
// stepped, and until the parameter is bound anew or cleared if it may be stepped again.
Statement& Statement::bind_unowned(int index, std::string_view value) {
    if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) !=
        SQLITE_OK)
        fail(db_, "cannot bind a value");
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

int Statement::parameter(const char* name) const {
    const int index = sqlite3_bind_parameter_index(statement_, name);
    if (index == 0) throw StoreError(std::string("the statement has no parameter ") + name);
    return index;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(db_, "a statement failed");
}

// Resets and clears the bindings at the end, so the next use must bind each parameter again; one
// left out would be NULL.
void Statement::run() {
    while (step()) {}
    reset();
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// Keeps the bindings, unlike reset().
void Statement::rewind() { sqlite3_reset(statement_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::real(int column) const {
    if (is_null(column)) return NAN;
    return sqlite3_column_double(statement_, column);
}

// The length is asked for after the text, since fetching the text may convert the value and change
// its size. NULL gives an empty string.
std::string Statement::text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// The view points into SQLite's own memory and ends with the next step, reset or conversion of
// that column.
std::string_view Statement::text_view(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

int Statement::columns() const { return sqlite3_column_count(statement_); }

int Statement::type(int column) const { return sqlite3_column_type(statement_, column); }

RowInserter::RowInserter(sqlite3* db, std::string head, std::size_t columns, std::size_t rows_per_statement)
    : db_(db), head_(std::move(head)), columns_(columns), rows_per_statement_(rows_per_statement) {
    values_.reserve(columns_ * rows_per_statement_);
}

RowInserter::~RowInserter() = default;

// A row must have exactly as many values as there are columns, since rows are not marked in the
// buffer. With 5 columns and 100 rows per statement, the write happens when the 500th value
// arrives.
void RowInserter::add(std::initializer_list<Value> row) {
    values_.insert(values_.end(), row);
    if (values_.size() == columns_ * rows_per_statement_) write(rows_per_statement_);
}

// Writes the rows left below a full batch: 35 values in 5 columns make a statement of 7 rows.
void RowInserter::flush() {
    if (!values_.empty()) write(values_.size() / columns_);
}

// Drops rows not yet written and frees the statements from unfinished steps and from views into
// the caller's texts.
void RowInserter::clear() {
    values_.clear();
    for (auto& [rows, statement] : statements_) statement->reset();
}

void RowInserter::write(std::size_t rows) {
    Statement& statement = statement_for(rows);
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    statement.bind_null(index);
                else if constexpr (std::is_same_v<T, std::string_view>)
                    statement.bind_unowned(index, value);  // valid until the step below
                else
                    statement.bind(index, value);
            },
            values_[i]);
    }
    values_.clear();  // views: the texts bound are the caller's
    // Every parameter is bound again on the next write: rewound, not cleared.
    while (statement.step()) {}
    statement.rewind();
}

// Statements are kept by row count, so a full batch is prepared once and reused. For 3 columns and
// 2 rows, " (?, ?, ?), (?, ?, ?)" is added to the head.
Statement& RowInserter::statement_for(std::size_t rows) {
    auto& statement = statements_[rows];
    if (!statement) {
        std::string row = "(";
        for (std::size_t c = 0; c < columns_; ++c) row += c == 0 ? "?" : ", ?";
        row += ")";
        std::string text = head_;
        for (std::size_t r = 0; r < rows; ++r) text += (r == 0 ? " " : ", ") + row;
        statement = std::make_unique<Statement>(db_, text);
    }
    return *statement;
}

// IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
// halfway through the changes.
Transaction::Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    exec(db_, "COMMIT");
    // Reached just when COMMIT succeeded; after a failed one the destructor still rolls back.
    open_ = false;
}

}  // namespace cpchsim::study::sql
