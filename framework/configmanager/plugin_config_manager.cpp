#include "framework/configmanager/plugin_config_manager.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/text_util.h"
#include "framework/init_setting.h"
#include "framework/app_logic_center.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "framework/configmanager/plugin_config_manager";
constexpr const char* kOwner = "PluginConfigManager";
using Lock = boost::lock_guard<boost::recursive_mutex>;

}  // namespace

PluginConfigManager::PluginConfigManager() = default;
PluginConfigManager::~PluginConfigManager() = default;

int PluginConfigManager::initialize(const std::string& param, UpdatedCallback updated) {
    if (updated.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const boost::property_tree::ptree tree = base::convert_string_to_ptree(param);
    Lock lock(mutex_);
    updated_ = updated;
    read_init_setting(tree, kOwner, "module_dir_name", module_dir_name_);
    read_init_setting(tree, kOwner, "enable_plugin_update", updates_enabled_);
    internal_log(PluginSDKLog_Info,
                 "PluginConfigManager::initialize plugin configuration not available in this build");
    return PluginSDK_Succeed;
}

void PluginConfigManager::uninitialize() {
    // Drops the callback, and with it the plugin system it holds.
    Lock lock(mutex_);
    updated_.clear();
}

int PluginConfigManager::get_plugin_config(int plugin_id, boost::property_tree::ptree& /*record*/) {
    internal_log(PluginSDKLog_Error,
                 "PluginConfigManager::get_plugin_config plugin id[%d] not found, plugin configuration not "
                 "available in this build",
                 plugin_id);
    return PluginSDK_Error_Param;
}

int PluginConfigManager::get_offline_bundle_path(int plugin_id, std::string& /*out*/) {
    // Without a record there is no entry file to name.
    boost::property_tree::ptree record;
    return get_plugin_config(plugin_id, record);
}

int PluginConfigManager::update_common_param() {
    if (!updates_enabled()) return PluginSDK_Succeed;
    if (!base::get_file_path_manager()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    internal_log(PluginSDKLog_Info,
                 "PluginConfigManager::update_common_param update agent not available in this build");
    return PluginSDK_Error_Failed;
}

bool PluginConfigManager::updates_enabled() {
    Lock lock(mutex_);
    return updates_enabled_;
}

std::string PluginConfigManager::module_dir_name() {
    Lock lock(mutex_);
    return module_dir_name_;
}

}  // namespace com::pluginsystem::plugin
