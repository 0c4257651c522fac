// Writing a plugin database file the way the SDK library reads it, for the
// tests that hand the library its built-in (or user) records. Needs
// qmd_plugin_database and a service-settings library for the key.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/configmanager/plugin_config_cache_impl.h"
#include "service_settings.h"

namespace qmd_test {

// Writes `records` into <dir>/KorvaneModuleList.db (`dir` ends with "/");
// 0 on success, else the database's code.
inline int write_plugin_database(const std::string& dir, const std::vector<boost::property_tree::ptree>& records) {
    static const std::string key = com::pluginsystem::settings::kPluginDatabaseKey;
    boost::filesystem::create_directories(dir);
    com::pluginsystem::plugin::PluginConfigCacheImpl database([](int& length) {
        length = static_cast<int>(key.size());
        return key.c_str();
    });
    int code = database.open(dir.c_str(), key);
    if (code == 0 && !records.empty()) code = database.AddItems(records);
    database.uninitialize();
    return code;
}

}  // namespace qmd_test
