// What crosses the boundary of the update agent (library id 1001,
// "libquillon.so" beside the SDK library). The agent and the SDK share this
// declaration.
#pragma once

#include <cstdint>

#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace com::pluginsystem::quillon {

// Options of quillon_setopt.
enum QuillonOption : int {
    Quillon_Opt_Entity_Description = 10020,  // zero-terminated wide text
    Quillon_Opt_Common_Param = 10030,        // global: zero-terminated wide text, compact JSON
    Quillon_Opt_Callback_20020 = 20020,
    Quillon_Opt_Callback_20030 = 20030,
    Quillon_Opt_Check_End = 20040,
    Quillon_Opt_Callback_20050 = 20050,
    Quillon_Opt_Callback_20060 = 20060,
    Quillon_Opt_Download_End = 20070,
    Quillon_Opt_Callback_20080 = 20080,
    Quillon_Opt_Callback_20090 = 20090,
    Quillon_Opt_Install_End = 20100,
};

// Called on any of the agent's threads; further arguments are the agent's
// and not read.
using QuillonCallback = void (*)(void* user_data, uintptr_t entity, int error, ...);

extern "C" {
int quillon_global_init();
// |entity| null for a global option; |value| valid only during the call.
int quillon_setopt(void* entity, int option, const void* value);
// A new entity, null on failure.
void* quillon_plugin_init();
int quillon_setclient(void* entity, void* user_data);
// 0: the agent took the package.
int quillon_add_entity(void* entity);
int quillon_remove_entity(void* entity);
int quillon_plugin_cleanup(void* entity);
void quillon_global_cleanup();
}

}  // namespace com::pluginsystem::quillon

namespace com::pluginsystem::base::qmd {
class LibraryManager;
}

namespace com::pluginsystem::plugin {

using AgentLibraries = boost::shared_ptr<base::qmd::LibraryManager>;

// The SDK's side: each function resolved by name at every call through
// |libraries| (the core's library manager when empty; teardown passes the
// one it kept, as the core's accessors are empty by then). A missing
// library or function gives 4 (null for plugin_init); agent codes become
// PluginSDKCode values.
int quillon_global_init(const AgentLibraries& libraries = AgentLibraries());
int quillon_setopt(void* entity, int option, const void* value, const AgentLibraries& libraries = AgentLibraries());
void* quillon_plugin_init(const AgentLibraries& libraries = AgentLibraries());
int quillon_setclient(void* entity, void* user_data, const AgentLibraries& libraries = AgentLibraries());
int quillon_add_entity(void* entity, const AgentLibraries& libraries = AgentLibraries());
int quillon_remove_entity(void* entity, const AgentLibraries& libraries = AgentLibraries());
int quillon_plugin_cleanup(void* entity, const AgentLibraries& libraries = AgentLibraries());
int quillon_global_cleanup(const AgentLibraries& libraries = AgentLibraries());

int map_quillon_code(int agent_code);

class PluginConfigManager;

// What the agent holds as an entity's user data. The agent may call back at
// any time while its library stays loaded, after its own clean-up too, so
// these live as long as the process; the manager detaches from its client
// when it closes, and a callback that comes later is ignored.
class AgentClient {
public:
    AgentClient() = default;
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    // A client of |manager|; never freed.
    static AgentClient* create(const boost::weak_ptr<PluginConfigManager>& manager);
    void attach(const boost::weak_ptr<PluginConfigManager>& manager);
    void detach();
    // The manager while attached and alive; kept alive while held.
    boost::shared_ptr<PluginConfigManager> manager();

private:
    std::mutex mutex_;
    boost::weak_ptr<PluginConfigManager> manager_;
};

// The callbacks set on every entity that do nothing.
void quillon_ignored_callback(void* user_data, uintptr_t entity, int error, ...);
// The ending callbacks (options 20040, 20070, 20100): |user_data| is the
// manager's AgentClient; null user data does nothing.
void quillon_check_end_callback(void* user_data, uintptr_t entity, int error, ...);
void quillon_download_end_callback(void* user_data, uintptr_t entity, int error, ...);
void quillon_install_end_callback(void* user_data, uintptr_t entity, int error, ...);

}  // namespace com::pluginsystem::plugin
