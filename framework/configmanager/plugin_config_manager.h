// Owner of the plugin configuration. This build has no plugin database or
// configuration pull yet: it knows no plugin records.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace com::pluginsystem::plugin {

class PluginConfigManager : private boost::noncopyable,
                            public boost::enable_shared_from_this<PluginConfigManager> {
public:
    using UpdatedCallback = boost::function<int()>;

    PluginConfigManager();
    ~PluginConfigManager();

    int initialize(const std::string& param, UpdatedCallback updated);
    void uninitialize();

    // 0 found, 6 not found.
    int get_plugin_config(int plugin_id, boost::property_tree::ptree& record);
    int get_offline_bundle_path(int plugin_id, std::string& out);
    int update_common_param();

private:
    boost::recursive_mutex mutex_;
    UpdatedCallback updated_;
    std::string module_dir_name_ = "resources";
    bool updates_enabled_ = true;
};

}  // namespace com::pluginsystem::plugin
