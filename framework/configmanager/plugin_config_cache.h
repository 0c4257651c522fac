// One connection to a plugin database with its three prepared statements;
// converts between rows of plugin_list and plugin records.
#pragma once

#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "base/database_connection.h"
#include "base/database_statement.h"

namespace com::pluginsystem::plugin {

// The file of a plugin database, appended to its directory.
constexpr char kPluginDatabaseFileName[] = "KorvaneModuleList.db";

// The twenty keys of a plugin record, in the order a read record holds them.
const std::vector<std::string>& plugin_record_keys();

// Results are SQLite codes; SQLITE_ERROR also stands for a failure of this
// class's own (a missing key, a failed column read, a missing connection).
class PluginConfigCache : private boost::noncopyable {
public:
    // read_only: the file is opened for reading only (writes fail).
    explicit PluginConfigCache(bool read_only = false);
    virtual ~PluginConfigCache();

    // SQLITE_ERROR for a null path or no connection object; else the open's
    // or the first failing preparation's code.
    int initialize(const char* path, const char* key, int key_len);
    // Takes a connection that is already open and keyed (the one that opened
    // the database), so that the file's key is not derived a second time.
    int attach(const boost::shared_ptr<base::database::SqliteConnection>& connection);
    int close();
    sqlite3* get_db_handle() const;

    // One write transaction for the whole list; nothing is kept on failure.
    int AddItems(const std::vector<boost::property_tree::ptree>& records);
    int delete_items(const std::vector<int>& ids);
    // Appends one record per row, ascending by id.
    int query_items(std::vector<boost::property_tree::ptree>* records);
    int count(int* n);

private:
    int prepare_statements();
    int write_record(const boost::property_tree::ptree& record);
    int read_record(boost::property_tree::ptree* record);

    boost::shared_ptr<base::database::SqliteConnection> connection_;
    boost::shared_ptr<base::database::SqliteStatement> insert_;
    boost::shared_ptr<base::database::SqliteStatement> delete_;
    boost::shared_ptr<base::database::SqliteStatement> select_;
    bool read_only_;
};

}  // namespace com::pluginsystem::plugin
