/*
 * Opens and configures an SQLite connection and runs plain SQL on it. initialize registers the
 * tokenizer, opens the file, adds the collation, applies the key and installs the busy handler, in
 * that order; the transaction methods are fixed texts passed to execute_sql. The handle db_ is the
 * only state: it is null before initialize and after a successful close, and the other methods
 * check it before use. SQLite calls the two free functions back, one while a lock is held
 * elsewhere and one to order text.
 */
#include "base/database_connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/locale/encoding.hpp>

#include "base/assert_line.h"
#include "base/database_statement.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "tokenizer/mars_tokenizer.h"

namespace com::pluginsystem::base::database {

namespace {

constexpr const char* kSourceFile = "base/database_connection";

constexpr int kOpenFlagsNoMutex =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
constexpr int kOpenFlagsFullMutex =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE;
static_assert(kOpenFlagsNoMutex == 0x48006 && kOpenFlagsFullMutex == 0x50006,
              "open flags other files were written with");
// The bits a read-only open must drop: 0x48006 without them and with READONLY and URI added
// becomes 0x48041.
constexpr int kWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A file only read: "immutable" keeps SQLite from locking it and from
// making the -wal and -shm files a write-ahead file would otherwise need.
std::string read_only_uri(const char* path) {
    // An empty authority, so that a path starting "//" stays a path.
    std::string uri = path[0] == '/' ? "file://" : "file:";
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* c = path; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == '%' || byte == '?' || byte == '#') {
            uri.push_back('%');
            uri.push_back(kHex[byte >> 4]);
            uri.push_back(kHex[byte & 0xf]);
        } else {
            uri.push_back(*c);
        }
    }
    return uri + "?mode=ro&immutable=1";
}

constexpr const char* kCollationName = "zelkalumacorsort";
constexpr int kBusyRetries = 50;
constexpr int kBusySleepMs = 10;

// Every connection opened afterwards carries the "mars" tokenizer.
void register_tokenizer_once() {
    // Runs once per process, whatever the result: a failed registration is logged and not tried
    // again, and connections still open without the tokenizer.
    static std::once_flag once;
    std::call_once(once, [] {
        const int rc = tokenizer::register_mars_tokenizer_for_all_connections();
        if (rc != SQLITE_OK) {
            internal_log(PluginSDKLog_Error, "SqliteConnection::initialize register tokenizer error[%d]", rc);
        }
    });
}

// Characters that GBK cannot express are skipped, so texts that differ only in those compare as
// equal.
std::string to_gbk(const void* text, int len) {
    if (text == nullptr || len <= 0) {
        return std::string();
    }
    const char* begin = static_cast<const char*>(text);
    return boost::locale::conv::between(begin, begin + len, "GBK", "UTF-8", boost::locale::conv::skip);
}

// Unsigned byte order, the shorter one first on a tie: "ab" against "abc" shares 2 equal bytes and
// gives -1.
int compare_bytes(const unsigned char* a, size_t len_a, const unsigned char* b, size_t len_b) {
    const size_t common = std::min(len_a, len_b);
    // memcmp must not be given a null pointer even for length 0, and the fallback in
    // collate_gbk_compare can pass one.
    const int c = common == 0 ? 0 : std::memcmp(a, b, common);
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    if (len_a == len_b) {
        return 0;
    }
    return len_a < len_b ? -1 : 1;
}

int compare_bytes(const std::string& a, const std::string& b) {
    return compare_bytes(reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                         reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace

// SQLite counts the calls for one lock from 0, so counts 0 to 50 sleep and ask for another try,
// about 510 ms in all; count 51 gives up. The sleep blocks the calling thread.
int sqlite_timeout_handler(void* /*arg*/, int count) {
    if (count <= kBusyRetries) {
        platform::sleep(kBusySleepMs);
        return 1;
    }
    internal_log(PluginSDKLog_Error, "sqlite_timeout_handler retry times > %d ->failed", count);
    return 0;
}

// Single-byte ASCII sorts before any two-byte character, whose first byte is 0x81 or higher: "Z"
// (0x5A) comes before a character starting with 0xB0. An index built with this collation depends
// on the order, so changing it would invalidate stored indexes.
int collate_gbk_compare(void* /*arg*/, int len1, const void* text1, int len2, const void* text2) {
    // Nothing may unwind through SQLite; a failed conversion falls back to
    // the UTF-8 bytes so the order stays total.
    try {
        return compare_bytes(to_gbk(text1, len1), to_gbk(text2, len2));
    } catch (...) {
        return compare_bytes(static_cast<const unsigned char*>(text1), text1 && len1 > 0 ? len1 : 0,
                             static_cast<const unsigned char*>(text2), text2 && len2 > 0 ? len2 : 0);
    }
}

SqliteConnection::SqliteConnection() : db_(nullptr) {}

SqliteConnection::~SqliteConnection() {
    close();
}

// Needs a connection without a handle. A failed open or key can leave the handle set, and then
// close() must come before another attempt; the other setup failures call close() themselves.
int SqliteConnection::initialize(bool no_mutex, const char* path, const char* key, int key_len, bool read_only) {
    if (path == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    if (db_ != nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    // Zero means SQLite was built without its mutex code, and then neither mutex flag could be
    // honoured.
    if (sqlite3_threadsafe() == 0) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    register_tokenizer_once();

    int flags = no_mutex ? kOpenFlagsNoMutex : kOpenFlagsFullMutex;
    // Declared outside the branch because path points into it until sqlite3_open_v2 has returned.
    std::string uri;
    if (read_only) {
        flags = (flags & ~kWriteFlags) | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        uri = read_only_uri(path);
        path = uri.c_str();
    }
    int rc = sqlite3_open_v2(path, &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle, when SQLite gave one, stays until close().
        internal_log(PluginSDKLog_Error, "SqliteConnection::initialize sqlite3_open_v2 error[%d]", rc);
        return rc;
    }
    rc = sqlite3_create_collation(db_, kCollationName, SQLITE_UTF8, nullptr, collate_gbk_compare);
    if (rc != SQLITE_OK) {
        close();
        internal_log(PluginSDKLog_Error, "SqliteConnection::initialize sqlite3_create_collation error[%d]", rc);
        return rc;
    }
    // No cipher setting: SQLCipher 4's defaults are what other builds read.
    if (key != nullptr && key_len > 0) {
        // Must precede the first access to the file's contents. SQLCipher does not test the key
        // here: a wrong one shows up as an error from the first statement that reads the database.
        rc = sqlite3_key(db_, key, key_len);
        if (rc != SQLITE_OK) {
            internal_log(PluginSDKLog_Error, "SqliteConnection::initialize sqlite3_key error[%d]", rc);
            return rc;
        }
    }
    rc = sqlite3_busy_timeout(db_, 100);
    if (rc != SQLITE_OK) {
        close();
        internal_log(PluginSDKLog_Error, "SqliteConnection::initialize sqlite3_busy_timeout error[%d]", rc);
        return rc;
    }
    // Replaces the timeout's own handler: waiting is governed by ours alone.
    rc = sqlite3_busy_handler(db_, sqlite_timeout_handler, nullptr);
    if (rc != SQLITE_OK) {
        close();
        internal_log(PluginSDKLog_Error, "SqliteConnection::initialize sqlite3_busy_handler error[%d]", rc);
        return rc;
    }
    return SQLITE_OK;
}

// Changes the key of an open database, whose present key must have been applied by initialize.
int SqliteConnection::rekey(const char* key, int key_len) {
    if (db_ == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    const int rc = sqlite3_rekey(db_, key, key_len);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteConnection::rekey sqlite3_rekey error[%d]", rc);
    }
    return rc;
}

int SqliteConnection::close() {
    if (db_ == nullptr) {
        return SQLITE_OK;
    }
    // sqlite3_close refuses with SQLITE_BUSY while statements are not finalized. The handle is
    // then kept, so close can be repeated once they are gone.
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteConnection::close sqlite3_close error[%d]", rc);
        return rc;
    }
    db_ = nullptr;
    return rc;
}

int SqliteConnection::execute_sql(const char* sql) {
    if (sql == nullptr || db_ == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        internal_log(PluginSDKLog_Error, "SqliteConnection::execute_sql sqlite3_exec error[%d][%s]", rc,
                     message != nullptr ? message : "");
    }
    // The message is allocated by SQLite and has to be freed with its own function; null is
    // accepted.
    sqlite3_free(message);
    return rc;
}

// Takes no lock until the first statement touches the database, so SQLITE_BUSY can appear later,
// inside the transaction.
int SqliteConnection::BeginReadTransaction() {
    return execute_sql("BEGIN DEFERRED TRANSACTION");
}

// Takes the write lock at once, so waiting for another writer happens here and not halfway through
// the work.
int SqliteConnection::BeginWriteTransaction() {
    return execute_sql("BEGIN IMMEDIATE TRANSACTION");
}

int SqliteConnection::CommitTransaction() {
    return execute_sql("COMMIT TRANSACTION");
}

int SqliteConnection::RollbackTransaction() {
    return execute_sql("ROLLBACK TRANSACTION");
}

bool SqliteConnection::is_table_exist(const char* name) {
    if (name == nullptr || db_ == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return false;
    }
    // The statement shares ownership of this connection, hence the need for a shared pointer.
    SqliteStatement statement(shared_from_this());
    bool exists = false;
    if (statement.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=:tbl_name") == SQLITE_OK &&
        statement.bind_string(":tbl_name", name) == SQLITE_OK) {
        // One row is proof enough. False also covers a failed prepare, bind or step, so it does
        // not prove that the table is absent.
        exists = statement.exec() == SQLITE_ROW;
    }
    statement.close();
    return exists;
}

}  // namespace com::pluginsystem::base::database
