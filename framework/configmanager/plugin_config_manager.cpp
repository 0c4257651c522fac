#include "framework/configmanager/plugin_config_manager.h"

#include <exception>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/text_util.h"

namespace com::pluginsystem::plugin {

namespace {
constexpr const char* kSource = "framework/configmanager/plugin_config_manager";
using Lock = boost::lock_guard<boost::recursive_mutex>;
}  // namespace

PluginConfigManager::PluginConfigManager() = default;
PluginConfigManager::~PluginConfigManager() = default;

int PluginConfigManager::initialize(const std::string& param, UpdatedCallback updated) {
    if (updated.empty()) {
        base::assert_fail(kSource, __LINE__);
        return 6;
    }
    const boost::property_tree::ptree tree = base::convert_string_to_ptree(param);
    Lock lock(mutex_);
    updated_ = updated;
    try {
        module_dir_name_ = tree.get<std::string>("module_dir_name", "resources");
        updates_enabled_ = tree.get<bool>("enable_plugin_update", true);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::initialize param exception[%s]", e.what());
    }
    return 0;
}

void PluginConfigManager::uninitialize() {
    // Drops the callback, and with it the plugin system it holds.
    Lock lock(mutex_);
    updated_.clear();
}

int PluginConfigManager::get_plugin_config(int plugin_id, boost::property_tree::ptree& record) {
    record.clear();
    internal_log(PluginSDKLog_Error, "PluginConfigManager::get_plugin_config plugin id[%d] not found", plugin_id);
    return 6;
}

int PluginConfigManager::get_offline_bundle_path(int plugin_id, std::string& /*out*/) {
    // Without records there is no entry file to name.
    boost::property_tree::ptree record;
    return get_plugin_config(plugin_id, record);
}

int PluginConfigManager::update_common_param() { return 0; }

}  // namespace com::pluginsystem::plugin
