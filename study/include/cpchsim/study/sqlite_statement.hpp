// A thin layer over SQLite's C API for the store: prepared statements with
// bound parameters, stepped row by row; every failure is a StoreError naming
// the store's file.
#pragma once

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <cpchsim/study/store.hpp>

namespace cpchsim::study::sql {

[[noreturn]] void fail(sqlite3* db, std::string_view what);

// Runs statements without parameters (schema text, pragmas, BEGIN / COMMIT).
void exec(sqlite3* db, const char* text);

// Double quotes an SQL identifier, doubling every '"' within it.
std::string quote_identifier(std::string_view name);

class Statement {
public:
    Statement(sqlite3* db, std::string_view text);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);  // NaN is stored as NULL
    Statement& bind(int index, std::string_view value);
    // The text is not copied: it must stay valid until the statement is
    // stepped and reset.
    Statement& bind_unowned(int index, std::string_view value);
    Statement& bind_null(int index);
    // The number of the parameter named `name` (":point_id"); throws
    // StoreError for a name the statement does not have.
    int parameter(const char* name) const;

    // True while there is a row; false when done.
    bool step();
    // Steps a statement that returns no rows.
    void run();
    // Back to its start, bindings cleared.
    void reset();
    // Back to its start, bindings kept (for a caller that binds every
    // parameter again).
    void rewind();

    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;  // NULL reads as NaN
    std::string text(int column) const;
    // The same without a copy: valid until the next step() or reset().
    std::string_view text_view(int column) const;
    int type(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_NULL
    int columns() const;         // of each row

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Inserts rows into one table several to a statement, which saves most of
// a statement's own cost per row: rows are kept as given (texts as views,
// which must stay valid until flush() or clear()) and written
// `rows_per_statement` at a time as they come, the rest by flush().
class RowInserter {
public:
    using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;  // monostate: NULL

    // `head`: "INSERT INTO table (a, b, c) VALUES", for `columns` columns.
    RowInserter(sqlite3* db, std::string head, std::size_t columns, std::size_t rows_per_statement = 64);
    ~RowInserter();
    RowInserter(const RowInserter&) = delete;
    RowInserter& operator=(const RowInserter&) = delete;

    void add(std::initializer_list<Value> row);  // `columns` values
    void flush();                                // writes the rows kept
    void clear();                                // forgets them (after a failure)

private:
    void write(std::size_t rows);
    Statement& statement_for(std::size_t rows);

    sqlite3* db_;
    std::string head_;
    std::size_t columns_;
    std::size_t rows_per_statement_;
    std::vector<Value> values_;
    std::map<std::size_t, std::unique_ptr<Statement>> statements_;  // by rows
};

// A transaction: BEGIN IMMEDIATE on construction, ROLLBACK unless commit().
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    sqlite3* db_;
    bool open_ = true;
};

}  // namespace cpchsim::study::sql
