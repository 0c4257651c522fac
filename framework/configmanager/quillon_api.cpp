/*
 * Looks up each function of the update agent by name at the moment of use and turns its result
 * into an SDK code. In the other direction, it takes the agent's ending callbacks to the
 * configuration manager. AgentClient links the two: create puts one into a process-long store,
 * quillon_setclient gives a pointer to the agent as user data, and the callbacks get the manager
 * back from it. Each client guards its weak pointer with its own mutex, because attach, detach and
 * callbacks can meet on different threads.
 */
#include "framework/configmanager/quillon_api.h"

#include <deque>
#include <string>

#include "base/internal_log.h"
#include "base/library_manager.h"
#include "base/plugin_sdk_define.h"
#include "framework/configmanager/plugin_config_manager.h"

namespace com::pluginsystem::plugin {

namespace {

namespace q = quillon;

// The agent's function |name|, resolved now; null when it is not there.
template <class Function>
Function resolve(const AgentLibraries& given, const char* name) {
    const AgentLibraries libraries = given ? given : base::get_library_manager();
    if (!libraries) return nullptr;
    void* address = nullptr;
    if (libraries->get_proc_addr(Library_Id_Quillon, name, &address) != PluginSDK_Succeed) return nullptr;
    return reinterpret_cast<Function>(address);
}

// One token gives both the pointer type, taken from the shared declaration, and the lookup string,
// so the two cannot drift apart. The operand of decltype is not evaluated, so nothing here links
// against the agent. The macro expects a variable called libraries in the enclosing function.
#define QMD_QUILLON(name) resolve<decltype(&q::name)>(libraries, #name)

}  // namespace

int map_quillon_code(int agent_code) {
    // The agent's code is the index: 2 gives 4 and 5 gives 7. The eleven entries cover 0 to 10, so
    // -1 and 11 take the failure return above the lookup.
    static const int kTable[] = {0, 1, 4, 1, 5, 7, 6, 6, 6, 1, 1};
    if (agent_code < 0 || agent_code >= static_cast<int>(sizeof(kTable) / sizeof(kTable[0])))
        return PluginSDK_Error_Failed;
    return kTable[agent_code];
}

int quillon_global_init(const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_global_init);
    return function ? map_quillon_code(function()) : PluginSDK_Error_Not_Init;
}

int quillon_setopt(void* entity, int option, const void* value, const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_setopt);
    return function ? map_quillon_code(function(entity, option, value)) : PluginSDK_Error_Not_Init;
}

void* quillon_plugin_init(const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_plugin_init);
    // The result is a handle and not a code, so it bypasses map_quillon_code.
    return function ? function() : nullptr;
}

int quillon_setclient(void* entity, void* user_data, const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_setclient);
    return function ? map_quillon_code(function(entity, user_data)) : PluginSDK_Error_Not_Init;
}

int quillon_add_entity(void* entity, const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_add_entity);
    return function ? map_quillon_code(function(entity)) : PluginSDK_Error_Not_Init;
}

int quillon_remove_entity(void* entity, const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_remove_entity);
    return function ? map_quillon_code(function(entity)) : PluginSDK_Error_Not_Init;
}

int quillon_plugin_cleanup(void* entity, const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_plugin_cleanup);
    return function ? map_quillon_code(function(entity)) : PluginSDK_Error_Not_Init;
}

int quillon_global_cleanup(const AgentLibraries& libraries) {
    auto function = QMD_QUILLON(quillon_global_cleanup);
    if (!function) return PluginSDK_Error_Not_Init;
    // The agent's function returns nothing, so success here means only that it was found and
    // called.
    function();
    return PluginSDK_Succeed;
}

void quillon_ignored_callback(void*, uintptr_t, int, ...) {}

namespace {

struct AgentClientStore {
    std::mutex mutex;
    // Never shrinks and never moves its elements.
    std::deque<AgentClient> clients;

    AgentClient* add() {
        std::lock_guard<std::mutex> lock(mutex);
        // Built in place, since a client can be neither copied nor moved. The pointer stays valid
        // after the lock is released because growth at the end of a deque leaves its elements
        // where they are.
        clients.emplace_back();
        return &clients.back();
    }
};

}  // namespace

AgentClient* AgentClient::create(const boost::weak_ptr<PluginConfigManager>& manager) {
    // Left to the process, like the clients it holds.
    static AgentClientStore* const store = new AgentClientStore();
    AgentClient* client = store->add();
    client->attach(manager);
    return client;
}

void AgentClient::attach(const boost::weak_ptr<PluginConfigManager>& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    manager_ = manager;
}

void AgentClient::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    manager_.reset();
}

boost::shared_ptr<PluginConfigManager> AgentClient::manager() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Promoted under the mutex but returned after it is released, so the manager can call detach
    // from inside a callback without blocking on itself. A detach does not wait for a callback
    // that already holds the manager.
    return manager_.lock();
}

namespace {

// The manager an ending callback is for, or null (with a line) once it closed.
boost::shared_ptr<PluginConfigManager> reach_manager(void* user_data, uintptr_t entity, int error) {
    if (!user_data) return nullptr;
    boost::shared_ptr<PluginConfigManager> manager = static_cast<AgentClient*>(user_data)->manager();
    if (!manager)
        internal_log(PluginSDKLog_Error, "quillon callback entity[%p] error[%d] after its manager closed, ignored",
                     reinterpret_cast<void*>(entity), error);
    return manager;
}

}  // namespace

void quillon_check_end_callback(void* user_data, uintptr_t entity, int error, ...) {
    // The shared pointer lives until the call returns, so the manager cannot be destroyed in the
    // middle of its own handler.
    if (const auto manager = reach_manager(user_data, entity, error)) manager->on_update_check_end(entity, error);
}

void quillon_download_end_callback(void* user_data, uintptr_t entity, int error, ...) {
    if (const auto manager = reach_manager(user_data, entity, error)) manager->on_update_download_end(entity, error);
}

void quillon_install_end_callback(void* user_data, uintptr_t entity, int error, ...) {
    if (const auto manager = reach_manager(user_data, entity, error)) manager->on_update_install_end(entity, error);
}

}  // namespace com::pluginsystem::plugin
