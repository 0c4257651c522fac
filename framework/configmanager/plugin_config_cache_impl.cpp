/*
 * Opens one plugin database file, gives it tables when it has none, and runs reads, writes and
 * deletes on pooled connections. A single connection goes through keying, schema, journal mode and
 * a test query, and then becomes the first pooled object. After that each operation goes through
 * one helper that borrows an object under the container's mutex, works with that lock released and
 * puts the object back. The stored path doubles as the sign that the database is open, so an
 * operation before a successful open fails. The static helpers work from a directory alone and
 * need no open database.
 */
#include "framework/configmanager/plugin_config_cache_impl.h"

#include <exception>

#include <boost/filesystem.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"

namespace com::pluginsystem::plugin {

namespace {

namespace db = base::database;
namespace fs = boost::filesystem;

constexpr const char* kSource = "framework/configmanager/plugin_config_cache_impl";

// Both tables are made in one transaction, so finding "version" later means that plugin_list was
// committed with it. IMMEDIATE takes the write lock at BEGIN, so a competing writer is noticed
// before any table is made.
constexpr const char* kSchemaSql =
    "BEGIN IMMEDIATE TRANSACTION;CREATE TABLE plugin_list(id INTEGER PRIMARY KEY, state BOOLEAN, type INTEGER, "
    "plugin_ver INTEGER, plugin_crash_count INTEGER, start_time INTEGER, end_time INTEGER, plugin_mtime INTEGER, "
    "file_size INTEGER, file_md5 VARCHAR(32), sys_ver_list TEXT, app_ver_list TEXT, down_url VARCHAR(2048), "
    "plugin_tag TEXT, plugin_info TEXT, plugin_ext_info TEXT, app_ver_max VARCHAR(32), app_ver_min VARCHAR(32), "
    "sys_ver_max VARCHAR(32), sys_ver_min VARCHAR(32), reserved1 TEXT DEFAULT '', reserved2 TEXT DEFAULT '', "
    "reserved3 TEXT DEFAULT '', reserved4 INTEGER DEFAULT 0, reserved5 INTEGER DEFAULT 0); CREATE TABLE version "
    "(table_name TEXT NOT NULL PRIMARY KEY, version INTEGER); INSERT INTO version values('plugin_list', 1); "
    "COMMIT TRANSACTION; ";
// Preparing this fails when plugin_list or its id column is absent. Running it gives one row even
// for an empty table, so a result other than SQLITE_ROW is an error.
constexpr const char* kCheckSql = "SELECT count(id) FROM plugin_list";
// Write-ahead logging keeps recent writes in a "-wal" file and its index in a "-shm" file, which
// is why the helpers below deal with three names.
constexpr const char* kJournalSql = "pragma journal_mode=wal";

using Lock = boost::lock_guard<boost::recursive_mutex>;

// What SQLite says of a file that is not a plugin database of this key; a
// plain error comes from a statement that does not fit the file's schema.
bool is_damaged_result(int code, bool schema_step) {
    // Extended SQLite codes carry the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267,
    // and 267 & 0xff is 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || (schema_step && primary == SQLITE_ERROR);
}

}  // namespace

PluginConfigCacheImpl::PluginConfigCacheImpl(const PluginDatabaseKeyProvider& key_provider, bool read_only)
    : DatabaseContainer(key_provider), read_only_(read_only) {}

PluginConfigCacheImpl::~PluginConfigCacheImpl() = default;

// The new object has no connection yet; open attaches its own to it. make_shared may throw, which
// open catches.
boost::shared_ptr<PluginConfigCache> PluginConfigCacheImpl::create_object() {
    return boost::make_shared<PluginConfigCache>(read_only_);
}

int PluginConfigCacheImpl::open(const char* dir, const std::string& key, bool* damaged) {
    bool foreign = false;
    // With a local to point at, the code below can write the verdict without testing for null each
    // time.
    if (damaged == nullptr) damaged = &foreign;
    *damaged = false;
    // Tested before the path is built, because constructing a std::string from a null pointer is
    // undefined.
    if (dir == nullptr) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // Plain concatenation: "/c/res/" gives "/c/res/KorvaneModuleList.db", while "/c/res" would
    // give "/c/resKorvaneModuleList.db".
    const std::string path = std::string(dir) + kPluginDatabaseFileName;
    boost::shared_ptr<db::SqliteConnection> connection(new db::SqliteConnection());
    int code = connection->initialize(true, path.c_str(), key.c_str(), static_cast<int>(key.size()), read_only_);
    if (code != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::open[%s] fail[%d]", dir, code);
        *damaged = is_damaged_result(code, false);
        connection->close();
        return PluginSDK_Error_Database;
    }
    // A read-only open creates nothing, so a file without plugin_list gets as far as the test
    // query and is reported as damaged there.
    if (!read_only_ && !connection->is_table_exist("version")) {
        code = connection->execute_sql(kSchemaSql);
        if (code != SQLITE_OK) {
            internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::open execute_sql create version table fail[%d]",
                         code);
            // A table of the schema already there: another schema.
            *damaged = is_damaged_result(code, true);
            // Closing the connection also rolls back a transaction that BEGIN opened and a later
            // statement left unfinished.
            connection->close();
            return PluginSDK_Error_Database;
        }
    }
    // Set before the database has proved usable, so the failure exits for the test query and for
    // attach have to clear it again.
    set_open_flag(true);

    if (!read_only_) {
        const int64_t before = base::platform::get_tick_count();
        // The result is not examined: a database that cannot switch keeps working in the journal
        // mode it has.
        connection->execute_sql(kJournalSql);
        internal_log(PluginSDKLog_Error, "pragma journal_mode plugin_list cost %u ms",
                     static_cast<unsigned>(base::platform::get_tick_count() - before));
    }

    int result = PluginSDK_Succeed;
    {
        // Scoped and closed ahead of connection->close(), as SQLite does not fully close a
        // connection that still has an unfinalized statement.
        db::SqliteStatement check(connection);
        code = check.prepare(kCheckSql);
        if (code != SQLITE_OK) {
            result = PluginSDK_Error_Database;
            *damaged = is_damaged_result(code, true);
        } else {
            code = check.exec();
            // SQLITE_CORRUPT becomes 16 and other codes become 3. SQLITE_NOTADB, for instance,
            // gives 3 with *damaged set, so a caller has to look at both.
            if (code != SQLITE_ROW) {
                result = code == SQLITE_CORRUPT ? kPluginDatabaseCorrupt : PluginSDK_Error_Database;
                *damaged = is_damaged_result(code, false);
            }
        }
        check.close();
    }
    if (result != PluginSDK_Succeed) {
        set_open_flag(false);
        connection->close();
        return result;
    }

    // Held to the end of open, so with_pooled on another thread sees neither a path whose object
    // is not pooled yet nor one that a failure exit is about to clear.
    Lock lock(mutex());
    set_path(path);
    // The opening connection becomes the first pooled one: its key is
    // derived already, and a second connection would derive it again.
    boost::shared_ptr<PluginConfigCache> cache;
    try {
        cache = create_object();
    } catch (const std::exception&) {
        cache.reset();
    }
    // An object that could not be made counts as SQLITE_NOMEM, which is_damaged_result does not
    // take for damage, so a memory shortage does not get the file moved aside.
    code = cache ? cache->attach(connection) : SQLITE_NOMEM;
    if (code != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::open fetch_databaseptr fail");
        // The statements are prepared here: columns the file lacks.
        *damaged = is_damaged_result(code, true);
        set_path(std::string());
        set_open_flag(false);
        if (cache) cache->close();
        connection->close();
        return PluginSDK_Error_Database;
    }
    int rows = 0;
    // Runs through the pooled object's own statements, so one that cannot read the table is not
    // put into the pool. The number of rows itself is not used.
    code = cache->count(&rows);
    if (code != SQLITE_OK) {
        *damaged = is_damaged_result(code, false);
        uninitialize();
        base::assert_fail(kSource, __LINE__);
        cache->close();
        return PluginSDK_Error_Database;
    }
    putback_databaseptr(cache);
    return PluginSDK_Succeed;
}

// The caller passes its own line so that an assertion points at the operation and not at this
// helper. The mutex covers just the path test and the fetch, so a slow query does not hold up
// another thread's fetch.
template <class Operation>
int PluginConfigCacheImpl::with_pooled(int line, bool assert_on_failure, Operation operation) {
    boost::shared_ptr<PluginConfigCache> cache;
    {
        Lock lock(mutex());
        if (get_path().empty()) {
            base::assert_fail(kSource, line);
            return PluginSDK_Error_Database;
        }
        cache = fetch_databaseptr();
        if (!cache) {
            base::assert_fail(kSource, line);
            return PluginSDK_Error_Database;
        }
    }
    const int code = operation(*cache);
    // Put back before the code is examined, so failed operations do not drain the pool.
    putback_databaseptr(cache);
    if (code != SQLITE_OK) {
        if (assert_on_failure) base::assert_fail(kSource, line);
        return PluginSDK_Error_Database;
    }
    return PluginSDK_Succeed;
}

int PluginConfigCacheImpl::query_items(std::vector<boost::property_tree::ptree>* records) {
    if (records == nullptr) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    return with_pooled(__LINE__, false, [records](PluginConfigCache& cache) { return cache.query_items(records); });
}

int PluginConfigCacheImpl::delete_items(const std::vector<int>& ids) {
    if (ids.empty()) return PluginSDK_Error_Param;
    // A failed delete is asserted, unlike a failed query or insert, while an empty list is turned
    // away above without an assertion.
    return with_pooled(__LINE__, true, [&ids](PluginConfigCache& cache) { return cache.delete_items(ids); });
}

int PluginConfigCacheImpl::AddItems(const std::vector<boost::property_tree::ptree>& records) {
    if (records.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    return with_pooled(__LINE__, false, [records](PluginConfigCache& cache) { return cache.AddItems(records); });
}

int PluginConfigCacheImpl::delete_db(const char* dir) {
    if (dir == nullptr) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const std::string path = std::string(dir) + kPluginDatabaseFileName;
    try {
        // An absent file is a failure here, so a caller that accepts "already gone" has to allow
        // for that code.
        if (!fs::exists(fs::path(path))) {
            internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::delete_db file[%s] not exist", path.c_str());
            return PluginSDK_Error_Database;
        }
        fs::remove(fs::path(path));
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::delete_db delete_file[%s] fail[%s]", path.c_str(),
                     e.what());
        return PluginSDK_Error_Database;
    }
}

bool PluginConfigCacheImpl::is_linked(const std::string& dir) {
    const std::string path = dir + kPluginDatabaseFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        boost::system::error_code error;
        // symlink_status looks at the link itself and not at its target, so a dangling link is
        // found too. The overload with an error code does not throw for a name that does not
        // exist.
        if (fs::is_symlink(fs::symlink_status(fs::path(path + suffix), error))) return true;
    }
    return false;
}

int PluginConfigCacheImpl::move_aside_damaged(const std::string& dir) {
    const std::string path = dir + kPluginDatabaseFileName;
    // The suffix follows ".corrupt", so "KorvaneModuleList.db-wal" becomes
    // "KorvaneModuleList.db.corrupt-wal" and the moved set still belongs together by name.
    const std::string aside = path + ".corrupt";
    try {
        // An older set goes first, so that no stale journal joins the new one.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(aside + suffix));
        // The journal files have to go along: SQLite finds them by the database's name, and one
        // left behind would sit beside the newly created file.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path from(path + suffix);
            // Renaming a link moves the link and leaves its target alone. A name that is absent is
            // skipped, since renaming it would throw.
            if (fs::exists(fs::symlink_status(from))) fs::rename(from, fs::path(aside + suffix));
        }
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::move_aside_damaged[%s] fail[%s]", path.c_str(),
                     e.what());
        return PluginSDK_Error_Database;
    }
    internal_log(PluginSDKLog_Error, "PluginConfigCacheImpl::move_aside_damaged[%s] moved to[%s]", path.c_str(),
                 aside.c_str());
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
