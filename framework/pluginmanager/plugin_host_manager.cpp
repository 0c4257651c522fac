#include "framework/pluginmanager/plugin_host_manager.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/text_util.h"
#include "framework/init_setting.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "framework/pluginmanager/plugin_host_manager";
constexpr const char* kOwner = "PluginHostManager";
using Lock = boost::lock_guard<boost::recursive_mutex>;

}  // namespace

PluginHostManager::PluginHostManager() = default;
PluginHostManager::~PluginHostManager() = default;

int PluginHostManager::initialize(const std::string& param, ConfigLookup lookup) {
    if (param.empty() || lookup.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const boost::property_tree::ptree tree = base::convert_string_to_ptree(param);
    Lock lock(mutex_);
    read_init_setting(tree, kOwner, "enable_remote_process", enable_remote_process_);
    read_init_setting(tree, kOwner, "enable_elevate", enable_elevate_);
    read_init_setting(tree, kOwner, "max_crash_count_to_disable_report", max_crash_count_to_disable_report_);
    read_init_setting(tree, kOwner, "enable_close_remote_process", enable_close_remote_process_);
    read_init_setting(tree, kOwner, "max_crash_count_to_close_remote_process",
                      max_crash_count_to_close_remote_process_);
    read_init_setting(tree, kOwner, "enable_p2p_download_callback_radio", enable_p2p_download_callback_radio_);
    const boost::optional<std::string> url = tree.get_optional<std::string>("crash_report_url");
    if (!url) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::initialize report url not found");
        return PluginSDK_Error_Param;
    }
    crash_report_url_ = *url;
    lookup_ = lookup;
    internal_log(PluginSDKLog_Info, "PluginHostManager::initialize plugin hosting not available in this build");
    return PluginSDK_Succeed;
}

void PluginHostManager::uninitialize() {
    // Drops the lookup, and with it the plugin system it holds.
    Lock lock(mutex_);
    lookup_.clear();
}

int PluginHostManager::get_plugin_service(int plugin_id, uint64_t* out) {
    Lock lock(mutex_);
    if (plugin_id <= 0 || !out) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (lookup_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    internal_log(PluginSDKLog_Error,
                 "PluginHostManager::get_plugin_service plugin[%d] unavailable, plugin hosting not available in "
                 "this build",
                 plugin_id);
    return PluginSDK_Error_Plugin_Unavailable;
}

int PluginHostManager::update_plugin_state() {
    Lock lock(mutex_);
    if (lookup_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
