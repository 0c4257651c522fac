#include "framework/pluginmanager/plugin_host_manager.h"

#include <exception>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/text_util.h"

namespace com::pluginsystem::plugin {

namespace {
constexpr const char* kSource = "framework/pluginmanager/plugin_host_manager";
using Lock = boost::lock_guard<boost::recursive_mutex>;
}  // namespace

PluginHostManager::PluginHostManager() = default;
PluginHostManager::~PluginHostManager() = default;

int PluginHostManager::initialize(const std::string& param, ConfigLookup lookup) {
    if (param.empty() || lookup.empty()) {
        base::assert_fail(kSource, __LINE__);
        return 6;
    }
    const boost::property_tree::ptree tree = base::convert_string_to_ptree(param);
    Lock lock(mutex_);
    try {
        enable_remote_process_ = tree.get<bool>("enable_remote_process", enable_remote_process_);
        enable_close_remote_process_ = tree.get<bool>("enable_close_remote_process", enable_close_remote_process_);
        max_crash_count_to_disable_report_ =
            tree.get<int>("max_crash_count_to_disable_report", max_crash_count_to_disable_report_);
        max_crash_count_to_close_remote_process_ =
            tree.get<int>("max_crash_count_to_close_remote_process", max_crash_count_to_close_remote_process_);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginHostManager::initialize param exception[%s]", e.what());
    }
    const boost::optional<std::string> url = tree.get_optional<std::string>("crash_report_url");
    if (!url) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::initialize report url not found");
        return 6;
    }
    crash_report_url_ = *url;
    lookup_ = lookup;
    return 0;
}

void PluginHostManager::uninitialize() {
    Lock lock(mutex_);
    lookup_.clear();
}

int PluginHostManager::get_plugin_service(int plugin_id, uint64_t* out) {
    Lock lock(mutex_);
    if (plugin_id <= 0 || !out) {
        base::assert_fail(kSource, __LINE__);
        return 6;
    }
    if (lookup_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return 4;
    }
    boost::property_tree::ptree record;
    const int code = lookup_(plugin_id, record);
    if (code != 0) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    internal_log(PluginSDKLog_Error, "PluginHostManager::get_plugin_service plugin[%d] hosting not available",
                 plugin_id);
    return 1000;
}

int PluginHostManager::update_plugin_state() {
    Lock lock(mutex_);
    if (lookup_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return 4;
    }
    return 0;
}

}  // namespace com::pluginsystem::plugin
