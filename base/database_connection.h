#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>

#include "sqlite3.h"

namespace com::pluginsystem::base::database {

// One encrypted SQLite connection with the library's fixed settings. Every
// failure is the SQLite code (1 for a failed precondition), logged at level 64.
class SqliteConnection : private boost::noncopyable, public boost::enable_shared_from_this<SqliteConnection> {
public:
    SqliteConnection();
    virtual ~SqliteConnection();

    // no_mutex: a connection without SQLite's own mutex, for one thread at a
    // time. A key of length 0 opens the file without a key. read_only: the
    // file is only read, as one nothing changes while it is open; nothing is
    // created beside it (no journal, whatever journal mode it was written in).
    int initialize(bool no_mutex, const char* path, const char* key, int key_len, bool read_only = false);
    int rekey(const char* key, int key_len);
    int close();

    // Runs every statement of the text in order.
    int execute_sql(const char* sql);
    int BeginReadTransaction();
    int BeginWriteTransaction();
    int CommitTransaction();
    int RollbackTransaction();

    sqlite3* get_db_handle() const { return db_; }

    // Throws boost::bad_weak_ptr when this connection is not held by a shared pointer.
    bool is_table_exist(const char* name);

private:
    sqlite3* db_;
};

// Busy handler: 51 retries 10 ms apart, then SQLITE_BUSY.
int sqlite_timeout_handler(void* arg, int count);

// The "zelkalumacorsort" collation: both UTF-8 texts compared as GBK bytes.
int collate_gbk_compare(void* arg, int len1, const void* text1, int len2, const void* text2);

}  // namespace com::pluginsystem::base::database
