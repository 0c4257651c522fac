// Writing a plugin database file the way the SDK library reads it, for the
// tests that hand the library its built-in (or user) records, and reading
// back what the library wrote. Needs
// qmd_plugin_database and a service-settings library for the key.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/configmanager/plugin_config_cache.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "service_settings.h"
#include "sqlite3.h"
#include "tests/support/test_database_salt.h"

namespace qmd_test {

// Writes `records` into <dir>/KorvaneModuleList.db (`dir` ends with "/");
// 0 on success, else the database's code.
inline int write_plugin_database(const std::string& dir, const std::vector<boost::property_tree::ptree>& records) {
    static const std::string key = com::pluginsystem::settings::kPluginDatabaseKey;
    boost::filesystem::create_directories(dir);
    const std::string path = dir + com::pluginsystem::plugin::kPluginDatabaseFileName;
    if (!boost::filesystem::exists(boost::filesystem::symlink_status(path))) {
        // An empty encrypted file with the suites' salt; the library's own
        // code then writes it as it would a new one.
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
            sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK) {
            const std::string sql =
                std::string(kTestDatabaseSaltPragma) + "; CREATE TABLE salted(x); DROP TABLE salted;";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
    }
    com::pluginsystem::plugin::PluginConfigCacheImpl database([](int& length) {
        length = static_cast<int>(key.size());
        return key.c_str();
    });
    int code = database.open(dir.c_str(), key);
    if (code == 0 && !records.empty()) code = database.AddItems(records);
    database.uninitialize();
    return code;
}

// Reads every record of <dir>/KorvaneModuleList.db into `records`; 0 on
// success, else the database's code.
inline int read_plugin_database(const std::string& dir, std::vector<boost::property_tree::ptree>* records) {
    com::pluginsystem::plugin::PluginConfigCacheImpl database({});
    int code = database.open(dir.c_str(), com::pluginsystem::settings::kPluginDatabaseKey);
    if (code == 0) code = database.query_items(records);
    database.uninitialize();
    return code;
}

}  // namespace qmd_test
