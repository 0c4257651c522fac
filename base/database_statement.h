#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "base/database_connection.h"

namespace com::pluginsystem::base::database {

// One prepared statement: parameters bound by name (":name"), result
// columns read by name. Keeps its connection alive.
class SqliteStatement : private boost::noncopyable {
public:
    explicit SqliteStatement(boost::shared_ptr<SqliteConnection> connection);
    virtual ~SqliteStatement();

    int prepare(const char* sql);
    // SQLITE_ROW, SQLITE_DONE or the failing code.
    int exec();
    // Also clears the bindings.
    int reset();
    int close();

    int bind_int32(const char* name, int value);
    int bind_int64(const char* name, int64_t value);
    // Copied by SQLite; a null text is refused.
    int bind_string(const char* name, const char* value);
    int bind_null(const char* name);

    // Read from the current row; a NULL text leaves *out unchanged.
    int get_int32(const char* name, int* out);
    int get_int64(const char* name, int64_t* out);
    int get_string(const char* name, std::string* out);

    // Position of the first result column of that exact name, -1 when none.
    int get_column_index(const char* name) const;

private:
    // Index of a named parameter, 0 (with the assertion line) when unusable.
    int parameter_index(const char* name, int line) const;
    // Index of a named result column, -1 (with the assertion line) when unusable.
    int column_index_checked(const char* name, const void* out, int line) const;

    boost::shared_ptr<SqliteConnection> connection_;
    sqlite3_stmt* stmt_;
    std::vector<std::string> column_names_;
};

}  // namespace com::pluginsystem::base::database
