// Joins the plugin configuration manager and the plugin host manager and
// forwards the plugin operations of the C interface.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "framework/configmanager/plugin_record_origin.h"

namespace com::pluginsystem::plugin {

class PluginHostManager;
class PluginConfigManager;

class PluginSystem : private boost::noncopyable, public boost::enable_shared_from_this<PluginSystem> {
public:
    PluginSystem();
    ~PluginSystem();

    int initialize(const std::string& param);
    void uninitialize();

    int get_plugin_service(int plugin_type, uint64_t* out);
    int get_offline_bundle_path(int plugin_type, std::string& out);
    int update_common_param();
    // The host manager's configuration lookup; |origin| may be null.
    int get_plugin_config(int plugin_id, boost::property_tree::ptree& record, PluginRecordOrigin* origin = nullptr);
    // Called by the configuration manager after each applied reply and each
    // write of updated records; raises client event 0.
    int on_plugin_config_update();

    boost::shared_ptr<PluginHostManager> get_host_manager();
    boost::shared_ptr<PluginConfigManager> get_config_manager();

private:
    template <class T>
    void set_member(boost::shared_ptr<T>& member, const boost::shared_ptr<T>& value);
    template <class T>
    boost::shared_ptr<T> take_member(boost::shared_ptr<T>& member);

    // Guards the two pointers only: uninitialize empties them while client
    // threads may still be forwarding to them. Never held across a call.
    boost::mutex mutex_;
    boost::shared_ptr<PluginHostManager> host_manager_;
    boost::shared_ptr<PluginConfigManager> config_manager_;
};

}  // namespace com::pluginsystem::plugin
