/*
 * Stores plugin records, held as property trees, in the plugin_list table of an SQLite database
 * and reads them back ordered by id. One field table drives both directions: a write binds the
 * tree's values to named parameters, and a read puts column values back under the record keys. The
 * connection is either opened by initialize or shared through attach, and both prepare the
 * statements that later calls reuse, so one of them has to succeed first. Writes run in a
 * transaction that is committed whole or rolled back. The statements are shared state and no lock
 * is taken here, so calls on one object must not overlap.
 */
#include "framework/configmanager/plugin_config_cache.h"

#include <cstdint>
#include <exception>

#include "base/assert_line.h"
#include "base/internal_log.h"

namespace com::pluginsystem::plugin {

namespace {

namespace db = base::database;

constexpr const char* kSource = "framework/configmanager/plugin_config_cache";

// On a unique-key collision SQLite deletes the old row before inserting, so nothing of it would
// survive for a field left out. That is why a record must supply all twenty values.
constexpr const char* kInsertSql =
    "insert or replace into plugin_list(id, state, type, plugin_ver, plugin_crash_count, start_time, end_time, "
    "plugin_mtime,file_size, file_md5, sys_ver_list, app_ver_list, down_url, plugin_tag,plugin_info, "
    "plugin_ext_info, app_ver_max, app_ver_min,sys_ver_max, sys_ver_min) "
    "values(:id,:state,:type,:plugin_ver,:plugin_crash_count,:start_time,:end_time,:plugin_mtime,:file_size,"
    ":file_md5,:sys_ver_list,:app_ver_list,:down_url,:plugin_tag,:plugin_info,:plugin_ext_info,:app_ver_max,"
    ":app_ver_min,:sys_ver_max,:sys_ver_min)";
constexpr const char* kDeleteSql = "DELETE FROM plugin_list where id = :id";
// read_record looks columns up by name, so these names must match Field::column, while their order
// in the list is free.
constexpr const char* kSelectSql =
    "select id, state, type, plugin_ver, plugin_crash_count, start_time, end_time, plugin_mtime, file_size, "
    "file_md5, sys_ver_list, app_ver_list, down_url, plugin_tag, plugin_info, plugin_ext_info, app_ver_max, "
    "app_ver_min, sys_ver_max, sys_ver_min from plugin_list order by id";
// The alias is the name under which count() fetches the result.
constexpr const char* kCountSql = "SELECT count(id) as cnt FROM plugin_list";

// Selects the bind and read calls and with them the range: 3000000000 converts as Int64 but makes
// the Int32 conversion throw.
enum class Kind { Int32, Int64, Text };

// The three names can differ: record key "ver" is column plugin_ver and parameter :plugin_ver. A
// new field needs a row in kFields and its names in both the insert and the select text.
struct Field {
    const char* key;
    const char* column;
    const char* parameter;
    Kind kind;
};

// Record key, column and parameter of each field, in binding order.
constexpr Field kFields[] = {
    {"id", "id", ":id", Kind::Int32},
    {"state", "state", ":state", Kind::Int32},
    {"type", "type", ":type", Kind::Int32},
    {"ver", "plugin_ver", ":plugin_ver", Kind::Int32},
    {"crash_count", "plugin_crash_count", ":plugin_crash_count", Kind::Int32},
    {"start_time", "start_time", ":start_time", Kind::Int64},
    {"end_time", "end_time", ":end_time", Kind::Int64},
    {"mtime", "plugin_mtime", ":plugin_mtime", Kind::Int64},
    {"size", "file_size", ":file_size", Kind::Int64},
    {"md5", "file_md5", ":file_md5", Kind::Text},
    {"sys_version_list", "sys_ver_list", ":sys_ver_list", Kind::Text},
    {"app_version_list", "app_ver_list", ":app_ver_list", Kind::Text},
    {"down_url", "down_url", ":down_url", Kind::Text},
    {"tag", "plugin_tag", ":plugin_tag", Kind::Text},
    {"info", "plugin_info", ":plugin_info", Kind::Text},
    {"ext_info", "plugin_ext_info", ":plugin_ext_info", Kind::Text},
    {"app_version_max", "app_ver_max", ":app_ver_max", Kind::Text},
    {"app_version_min", "app_ver_min", ":app_ver_min", Kind::Text},
    {"sys_version_max", "sys_ver_max", ":sys_ver_max", Kind::Text},
    {"sys_version_min", "sys_ver_min", ":sys_ver_min", Kind::Text},
};

}  // namespace

const std::vector<std::string>& plugin_record_keys() {
    // Never destroyed: the database loop may still read records while a
    // client's exit destroys static objects.
    static const std::vector<std::string>* const keys = [] {
        // Runs once, on the first call, even if several threads arrive together, because
        // initialisation of a function-local static is synchronised. The keys keep the order of
        // kFields.
        auto* list = new std::vector<std::string>();
        for (const Field& field : kFields) list->emplace_back(field.key);
        return list;
    }();
    return *keys;
}

// Creates the connection object without opening a database. read_only_ is passed on when
// initialize opens the file; the write methods do not consult it.
PluginConfigCache::PluginConfigCache(bool read_only) : connection_(new db::SqliteConnection()), read_only_(read_only) {}

PluginConfigCache::~PluginConfigCache() = default;

int PluginConfigCache::initialize(const char* path, const char* key, int key_len) {
    if (path == nullptr || !connection_) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    const int code = connection_->initialize(true, path, key, key_len, read_only_);
    if (code != SQLITE_OK) return code;
    // A failure here, for example because plugin_list does not exist, is returned with the
    // connection still open; close() releases it.
    return prepare_statements();
}

int PluginConfigCache::attach(const boost::shared_ptr<db::SqliteConnection>& connection) {
    // The connection must already be open. A set insert_ means statements were created for an
    // earlier connection; it is set even when preparing them failed, so an object can be attached
    // once.
    if (!connection || connection->get_db_handle() == nullptr || insert_) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    connection_ = connection;
    return prepare_statements();
}

int PluginConfigCache::prepare_statements() {
    insert_.reset(new db::SqliteStatement(connection_));
    delete_.reset(new db::SqliteStatement(connection_));
    select_.reset(new db::SqliteStatement(connection_));
    // The first failure ends the loop with later statements created but not prepared. The null
    // checks in the other methods therefore show that this method ran, not that it succeeded.
    const std::pair<db::SqliteStatement*, const char*> statements[] = {
        {insert_.get(), kInsertSql}, {delete_.get(), kDeleteSql}, {select_.get(), kSelectSql}};
    for (const auto& [statement, sql] : statements) {
        const int code = statement->prepare(sql);
        if (code != SQLITE_OK) return code;
    }
    return SQLITE_OK;
}

// Statements are closed first because SQLite's plain close reports busy while prepared statements
// remain. After attach this also closes the connection for everyone sharing it.
int PluginConfigCache::close() {
    for (db::SqliteStatement* statement : {insert_.get(), delete_.get(), select_.get()})
        if (statement) statement->close();
    return connection_ ? connection_->close() : SQLITE_OK;
}

sqlite3* PluginConfigCache::get_db_handle() const {
    return connection_ ? connection_->get_db_handle() : nullptr;
}

// Binds one record and runs the insert inside the transaction AddItems has opened. Every failure
// becomes SQLITE_ERROR, and undoing earlier records is left to the caller.
int PluginConfigCache::write_record(const boost::property_tree::ptree& record) {
    int code = SQLITE_OK;
    for (const Field& field : kFields) {
        const boost::optional<const boost::property_tree::ptree&> node = record.get_child_optional(field.key);
        // A missing key is an error, not a null value. A record without "md5" stops at the tenth
        // field, before anything has been executed for it.
        if (!node) {
            base::assert_fail(kSource, __LINE__);
            code = SQLITE_ERROR;
            break;
        }
        try {
            switch (field.kind) {
                case Kind::Int32:
                    // get_value throws when the text is not a whole number in range, such as
                    // "12a"; the catch below turns that into a failed record and logs the key.
                    code = insert_->bind_int32(field.parameter, node->get_value<int32_t>());
                    break;
                case Kind::Int64:
                    code = insert_->bind_int64(field.parameter, node->get_value<int64_t>());
                    break;
                case Kind::Text:
                    // Passed as a C string, so an embedded null byte would end the text. The
                    // pointer belongs to the record, which outlives the exec below.
                    code = insert_->bind_string(field.parameter, node->data().c_str());
                    break;
            }
        } catch (const std::exception& e) {
            internal_log(PluginSDKLog_Error, "PluginConfigCache::AddItems key[%s] exception[%s]", field.key, e.what());
            code = SQLITE_ERROR;
        }
        if (code != SQLITE_OK) {
            base::assert_fail(kSource, __LINE__);
            code = SQLITE_ERROR;
            break;
        }
    }
    // An insert returns no rows, so SQLITE_DONE is its success code.
    if (code == SQLITE_OK && insert_->exec() != SQLITE_DONE) {
        base::assert_fail(kSource, __LINE__);
        code = SQLITE_ERROR;
    }
    // Also reached after a failure, so the next record never meets a statement in mid-run. Old
    // bindings do not matter, since all twenty are bound again before the next exec.
    insert_->reset();
    return code;
}

int PluginConfigCache::AddItems(const std::vector<boost::property_tree::ptree>& records) {
    if (!connection_ || !insert_) return SQLITE_ERROR;
    int code = connection_->BeginWriteTransaction();
    if (code != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "PluginConfigCache::AddItems BeginWriteTransaction fail[%x]", code);
        return SQLITE_ERROR;
    }
    // If the second of three records fails, the first one's insert is rolled back and the third is
    // not tried. An empty list commits an empty transaction.
    for (const boost::property_tree::ptree& record : records) {
        code = write_record(record);
        if (code != SQLITE_OK) break;
    }
    if (code == SQLITE_OK) {
        code = connection_->CommitTransaction();
        if (code == SQLITE_OK) return SQLITE_OK;
    }
    // Reached after a failed record or a failed commit; SQLite can leave the transaction open
    // after a busy commit, so it has to be ended here. The first failure's code is kept unless the
    // rollback fails too.
    if (connection_->RollbackTransaction() != SQLITE_OK) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    return code;
}

int PluginConfigCache::delete_items(const std::vector<int>& ids) {
    if (!connection_ || !delete_) return SQLITE_ERROR;
    int code = connection_->BeginWriteTransaction();
    if (code != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "PluginConfigCache::delete_items BeginWriteTransaction fail[%x]", code);
        return SQLITE_ERROR;
    }
    // For an empty list nothing is stepped, so the transaction is rolled back and this initial
    // value is returned as success.
    int last = SQLITE_OK;
    bool stepped = false;
    for (int id : ids) {
        if (delete_->bind_int32(":id", id) != SQLITE_OK) {
            // A bind that fails after a step leaves the loop without a done step.
            if (stepped) last = SQLITE_ERROR;
            break;
        }
        // Deleting an id that has no row also ends in SQLITE_DONE, so unknown or repeated ids do
        // not stop the loop.
        last = delete_->exec();
        stepped = true;
        // Comes before the check so that the statement is reset on failure too; SQLite refuses to
        // bind to a statement that has been stepped and not reset.
        delete_->reset();
        if (last != SQLITE_DONE) break;
    }
    if (stepped && last == SQLITE_DONE) {
        last = connection_->CommitTransaction();
        if (last == SQLITE_OK) return SQLITE_OK;
    }
    // A failed rollback is asserted but does not change the result, unlike in AddItems, which then
    // returns SQLITE_ERROR.
    if (connection_->RollbackTransaction() != SQLITE_OK) base::assert_fail(kSource, __LINE__);
    return last == SQLITE_DONE ? SQLITE_OK : last;
}

// Turns the row the select stands on into a tree. Numbers become decimal text, which write_record
// can convert back, so a record read here can be written again.
int PluginConfigCache::read_record(boost::property_tree::ptree* record) {
    for (const Field& field : kFields) {
        int code = SQLITE_OK;
        std::string value;
        switch (field.kind) {
            case Kind::Int32: {
                int number = 0;
                code = select_->get_int32(field.column, &number);
                value = std::to_string(number);
                break;
            }
            case Kind::Int64: {
                int64_t number = 0;
                code = select_->get_int64(field.column, &number);
                value = std::to_string(number);
                break;
            }
            case Kind::Text:
                code = select_->get_string(field.column, &value);
                break;
        }
        if (code != SQLITE_OK) {
            base::assert_fail(kSource, __LINE__);
            return SQLITE_ERROR;
        }
        // put treats a dot as a path separator; the keys in kFields contain none, so they all land
        // at the top level.
        record->put(field.key, value);
    }
    return SQLITE_OK;
}

int PluginConfigCache::query_items(std::vector<boost::property_tree::ptree>* records) {
    if (!connection_ || !select_ || records == nullptr) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    // One read transaction around all steps gives a single view of the table, even if another
    // connection writes meanwhile.
    int code = connection_->BeginReadTransaction();
    if (code != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "PluginConfigCache::query_items order by id BeginReadTransaction fail[%x]",
                     code);
        return SQLITE_ERROR;
    }
    for (;;) {
        code = select_->exec();
        if (code != SQLITE_ROW) break;
        boost::property_tree::ptree record;
        // A row that fails part way is discarded with the local record.
        if (read_record(&record) != SQLITE_OK) {
            code = SQLITE_ERROR;
            break;
        }
        // Appends to whatever the vector held. Rows read before a later failure stay in it, so the
        // caller must check the code before using them.
        records->push_back(std::move(record));
    }
    if (code == SQLITE_DONE) {
        code = connection_->CommitTransaction();
        if (code == SQLITE_OK) {
            select_->reset();
            return SQLITE_OK;
        }
    }
    if (connection_->RollbackTransaction() != SQLITE_OK) base::assert_fail(kSource, __LINE__);
    // Both ways out of the loop reset the select; the next query then starts at the first row.
    select_->reset();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

int PluginConfigCache::count(int* n) {
    if (!connection_ || n == nullptr) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    // A local statement, so counting needs an open connection but not the three prepared ones, and
    // it is gone before a later close().
    db::SqliteStatement statement(connection_);
    int code = statement.prepare(kCountSql);
    if (code != SQLITE_OK) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    code = statement.exec();
    if (code != SQLITE_ROW) {
        base::assert_fail(kSource, __LINE__);
        // A count query yields one row even for an empty table, with the value 0. SQLITE_DONE
        // without a row is therefore a failure and is returned as SQLITE_ERROR.
        return code == SQLITE_DONE ? SQLITE_ERROR : code;
    }
    code = statement.get_int32("cnt", n);
    if (code != SQLITE_OK) {
        base::assert_fail(kSource, __LINE__);
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

}  // namespace com::pluginsystem::plugin
