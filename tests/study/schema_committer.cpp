// A test double for a coordinator that commits a store's schema while another
// program is reading the store: preloaded into the reader (LD_PRELOAD), it
// runs the SQL of the file CPCHSIM_SCHEMA_SQL on a connection of its own to
// the store CPCHSIM_SCHEMA_STORE, once, as the reader prepares its first
// statement that reads sqlite_schema: the commit lands between that
// statement and any the reader ran before it.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using Prepare = int (*)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);

void commit_schema() {
    const char* store = std::getenv("CPCHSIM_SCHEMA_STORE");
    const char* file = std::getenv("CPCHSIM_SCHEMA_SQL");
    if (store == nullptr || file == nullptr) return;
    std::ifstream in(file);
    std::stringstream sql;
    sql << in.rdbuf();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_prepare_v2(sqlite3* db, const char* sql,
                                                                         int bytes, sqlite3_stmt** statement,
                                                                         const char** tail) {
    static const auto real = reinterpret_cast<Prepare>(dlsym(RTLD_NEXT, "sqlite3_prepare_v2"));
    static bool committed = false;
    const std::string_view text = bytes < 0 ? std::string_view(sql) : std::string_view(sql, bytes);
    if (!committed && text.find("sqlite_schema") != std::string_view::npos) {
        committed = true;
        commit_schema();
    }
    return real(db, sql, bytes, statement, tail);
}
