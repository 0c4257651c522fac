// Owner of the plugin configuration. This build has no plugin database,
// configuration pull or update agent yet: it reads its settings, knows no
// plugin record and says so where a call needs one.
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

    // 6 for an empty callback; 0 otherwise.
    int initialize(const std::string& param, UpdatedCallback updated);
    void uninitialize();

    // 6, the id is not found; |record| is left as it was.
    int get_plugin_config(int plugin_id, boost::property_tree::ptree& record);
    // The code of get_plugin_config; |out| is left as it was.
    int get_offline_bundle_path(int plugin_id, std::string& out);
    // 0 with updates off; else 4 without the path registry, 1 (no update agent).
    int update_common_param();

    bool updates_enabled();
    std::string module_dir_name();

private:
    boost::recursive_mutex mutex_;
    UpdatedCallback updated_;
    std::string module_dir_name_ = "resources";
    bool updates_enabled_ = true;
};

}  // namespace com::pluginsystem::plugin
