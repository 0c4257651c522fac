// A pooled database object of the shape the plugin database uses: one
// connection and a statement prepared once, reused for every read.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "base/database_connection.h"
#include "base/database_container.h"
#include "base/database_statement.h"

namespace qmd_test {

namespace db = com::pluginsystem::base::database;

// initialize() must succeed before read(), and close() ends both the statement and the connection.
// The statement holds one set of bindings and one cursor and read() takes no lock, so an object
// serves one read at a time.
class PooledReader {
public:
    PooledReader() : connection_(new db::SqliteConnection()), select_(connection_) {}

    int initialize(const char* path, const char* key, int key_len) {
        const int rc = connection_->initialize(true, path, key, key_len);
        if (rc != SQLITE_OK) return rc;
        return select_.prepare("SELECT value FROM kv WHERE id = :id");
    }
    int close() {
        // The statement goes first because SQLite does not fully close a connection that still has
        // a prepared statement.
        select_.close();
        return connection_->close();
    }
    sqlite3* get_db_handle() const { return connection_->get_db_handle(); }
    const boost::shared_ptr<db::SqliteConnection>& connection() const { return connection_; }

    // SQLITE_ROW with the value, SQLITE_DONE for no row, or the failing code.
    int read(int id, std::string* value) {
        int rc = select_.bind_int32(":id", id);
        if (rc == SQLITE_OK) {
            rc = select_.exec();
            if (rc == SQLITE_ROW) select_.get_string("value", value);
        }
        // Runs on every path, failed binds included, since SQLite refuses new bindings on a
        // stepped statement until it is reset. The value is fetched before this, as reset ends the
        // row.
        select_.reset();
        return rc;
    }

private:
    boost::shared_ptr<db::SqliteConnection> connection_;
    db::SqliteStatement select_;
};

using KeyProvider = boost::function<const char*(int&)>;
using ReaderPool = db::DatabaseContainer<PooledReader, KeyProvider>;

// Creates the table the reader selects from, with rows 1..rows.
inline int create_kv_file(const std::string& path, const std::string& key, int rows) {
    boost::shared_ptr<db::SqliteConnection> c(new db::SqliteConnection());
    int rc = c->initialize(true, path.c_str(), key.c_str(), static_cast<int>(key.size()));
    // Fails if kv already exists, so the path must name a database without that table.
    if (rc == SQLITE_OK) rc = c->execute_sql("CREATE TABLE kv(id INTEGER PRIMARY KEY, value TEXT)");
    if (rc == SQLITE_OK) rc = c->BeginWriteTransaction();
    db::SqliteStatement insert(c);
    if (rc == SQLITE_OK) rc = insert.prepare("INSERT INTO kv VALUES(:id, :value)");
    for (int id = 1; rc == SQLITE_OK && id <= rows; ++id) {
        const std::string value = "value-" + std::to_string(id);
        insert.bind_int32(":id", id);
        insert.bind_string(":value", value.c_str());
        // An INSERT yields no row, so success is SQLITE_DONE; other results become SQLITE_ERROR
        // and end the loop. With rows = 3 this stores value-1 to value-3, with 0 nothing.
        rc = insert.exec() == SQLITE_DONE ? insert.reset() : SQLITE_ERROR;
    }
    insert.close();
    if (rc == SQLITE_OK) rc = c->CommitTransaction();
    return rc;
}

}  // namespace qmd_test
