/*
 * Owns the configuration manager and the host manager and wires them to each other through two
 * callbacks: configuration changes go to the hosts, and the hosts look up plugin records in the
 * configuration. Start-up runs configuration first and hosts second; teardown runs the other way
 * round. Forwarded calls copy a manager's pointer under mutex_ and use the copy unlocked, so a
 * call under way keeps its manager alive while uninitialize empties the member.
 */
#include "framework/plugin_system_implement.h"

#include <boost/bind/bind.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/pluginmanager/plugin_host_manager.h"
#include "framework/sdk_core.h"

namespace com::pluginsystem::plugin {

namespace {
constexpr const char* kSource = "framework/plugin_system_implement";
}

PluginSystem::PluginSystem() = default;
PluginSystem::~PluginSystem() = default;

int PluginSystem::initialize(const std::string& param) {
    boost::shared_ptr<PluginConfigManager> config_manager(new PluginConfigManager());
    // Published before its initialize runs, so that get_plugin_config can already reach it. It
    // also stays set when a later step fails, which leaves it for uninitialize to take down.
    set_member(config_manager_, config_manager);
    if (!config_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    // The object must already be owned by a shared pointer, or shared_from_this throws. The bound
    // pointer keeps this object alive as long as a copy of the callback exists.
    int code =
        config_manager->initialize(param, boost::bind(&PluginSystem::on_plugin_config_update, shared_from_this()));
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    boost::shared_ptr<PluginHostManager> host_manager(new PluginHostManager());
    set_member(host_manager_, host_manager);
    if (!host_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    // All three arguments are bound because the default for origin does not apply through a member
    // function pointer.
    code = host_manager->initialize(
        param, boost::bind(&PluginSystem::get_plugin_config, shared_from_this(), boost::placeholders::_1,
                           boost::placeholders::_2, boost::placeholders::_3));
    if (code != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    return code;
}

void PluginSystem::uninitialize() {
    // Every host process stops before the configuration goes.
    boost::shared_ptr<PluginHostManager> host_manager = take_member(host_manager_);
    // Called without mutex_, which is not recursive: a callback into this object during the stop
    // takes it again. Configuration lookups still work at this point, while configuration updates
    // now end with Not_Init and raise no event.
    if (host_manager) host_manager->uninitialize();
    boost::shared_ptr<PluginConfigManager> config_manager = take_member(config_manager_);
    if (config_manager) config_manager->uninitialize();
}

int PluginSystem::get_plugin_service(int plugin_type, uint64_t* out) {
    boost::shared_ptr<PluginHostManager> host_manager = get_host_manager();
    if (!host_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return host_manager->get_plugin_service(plugin_type, out);
}

int PluginSystem::get_offline_bundle_path(int plugin_type, std::string& out) {
    boost::shared_ptr<PluginConfigManager> config_manager = get_config_manager();
    if (!config_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return config_manager->get_offline_bundle_path(plugin_type, out);
}

int PluginSystem::update_common_param() {
    boost::shared_ptr<PluginConfigManager> config_manager = get_config_manager();
    if (!config_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return config_manager->update_common_param();
}

int PluginSystem::get_plugin_config(int plugin_id, boost::property_tree::ptree& record, PluginRecordOrigin* origin) {
    boost::shared_ptr<PluginConfigManager> config_manager = get_config_manager();
    if (!config_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return config_manager->get_plugin_config(plugin_id, record, origin);
}

int PluginSystem::on_plugin_config_update() {
    boost::shared_ptr<PluginHostManager> host_manager = get_host_manager();
    if (!host_manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // The hosts are brought up to date before the event is raised, so a client reacting to it
    // meets the new state. The event goes out even when this returns an error, which is still
    // passed back.
    const int code = host_manager->update_plugin_state();
    base::notify_event(PluginSDKEvent_Config_Updated, std::string());
    return code;
}

boost::shared_ptr<PluginHostManager> PluginSystem::get_host_manager() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return host_manager_;
}

boost::shared_ptr<PluginConfigManager> PluginSystem::get_config_manager() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return config_manager_;
}

template <class T>
void PluginSystem::set_member(boost::shared_ptr<T>& member, const boost::shared_ptr<T>& value) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    member = value;
}

template <class T>
boost::shared_ptr<T> PluginSystem::take_member(boost::shared_ptr<T>& member) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    boost::shared_ptr<T> taken;
    // The swap empties the member and moves the reference out, so releasing the manager, possibly
    // its destruction, happens in the caller and not under mutex_.
    taken.swap(member);
    return taken;
}

}  // namespace com::pluginsystem::plugin
