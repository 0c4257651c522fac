// Small helpers shared by the database and plugin-database tests and the
// database benchmark.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "base/database_connection.h"
#include "base/database_statement.h"

namespace qmd_test {

namespace db = com::pluginsystem::base::database;

// A connection opened the way the library opens its own (no SQLite mutex).
inline boost::shared_ptr<db::SqliteConnection> open_connection(const std::string& path, const std::string& key,
                                                               int* rc = nullptr) {
    auto connection = boost::shared_ptr<db::SqliteConnection>(new db::SqliteConnection());
    const int code = connection->initialize(true, path.c_str(), key.c_str(), static_cast<int>(key.size()));
    if (rc != nullptr) *rc = code;
    return connection;
}

// The first column of the first row as text; the step's code in *rc.
inline std::string query_text(sqlite3* handle, const char* sql, int* rc = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    int code = sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(stmt);
        if (code == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
    }
    sqlite3_finalize(stmt);
    if (rc != nullptr) *rc = code;
    return value;
}

}  // namespace qmd_test
