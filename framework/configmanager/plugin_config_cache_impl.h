// One plugin database file: opened (and created when new) once, then lent
// out connection by connection for each operation.
#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/database_container.h"
#include "framework/configmanager/plugin_config_cache.h"

namespace com::pluginsystem::plugin {

// Result of open when the file reports corruption; no PluginSDKCode name.
constexpr int kPluginDatabaseCorrupt = 16;

using PluginDatabaseKeyProvider = boost::function<const char*(int&)>;

class PluginConfigCacheImpl : public base::database::DatabaseContainer<PluginConfigCache, PluginDatabaseKeyProvider> {
public:
    // read_only: the file is only read, never created, its journal mode
    // left as it is, nothing made beside it; writes fail with 3.
    explicit PluginConfigCacheImpl(const PluginDatabaseKeyProvider& key_provider, bool read_only = false);
    ~PluginConfigCacheImpl() override;

    boost::shared_ptr<PluginConfigCache> create_object() override;

    // |dir| ends with the path separator. 0; 6 null directory; 3 failure;
    // 16 when the file reports corruption. The file is never removed here.
    // |damaged| (when given) tells a file that is damaged or not ours
    // (corrupt, not a database, another key, another schema) from one that
    // cannot be had just now (locked, not writable, no room).
    int open(const char* dir, const std::string& key, bool* damaged = nullptr);

    int query_items(std::vector<boost::property_tree::ptree>* records);
    // 6 for an empty list.
    int delete_items(const std::vector<int>& ids);
    // 6 for an empty list; a record lacking a key writes nothing of the list.
    int AddItems(const std::vector<boost::property_tree::ptree>& records);

    // Removes the database file of |dir| (not its journal files).
    static int delete_db(const char* dir);
    // Whether the file of |dir| or its "-wal" or "-shm" file is a link
    // (dangling or not).
    static bool is_linked(const std::string& dir);
    // Moves the file of |dir| and its "-wal" and "-shm" files aside under
    // the name followed by ".corrupt", replacing an older such set.
    static int move_aside_damaged(const std::string& dir);

private:
    // Lends a pooled object, runs |operation| on it, returns it; 3 when the
    // database is not open, none can be had or the operation fails.
    template <class Operation>
    int with_pooled(int line, bool assert_on_failure, Operation operation);

    const bool read_only_;
};

}  // namespace com::pluginsystem::plugin
