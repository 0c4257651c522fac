#include "framework/configmanager/quillon_api.h"

#include "base/plugin_sdk_define.h"
#include "sdk/library_function.h"

namespace com::pluginsystem::plugin {

namespace {

namespace q = quillon;

const auto kGlobalInit = QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_global_init, quillon_global_init);
const auto kSetopt = QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_setopt, quillon_setopt);
const auto kPluginInit = QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_plugin_init, quillon_plugin_init);
const auto kSetclient = QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_setclient, quillon_setclient);
const auto kAddEntity = QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_add_entity, quillon_add_entity);
const auto kRemoveEntity =
    QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_remove_entity, quillon_remove_entity);
const auto kPluginCleanup =
    QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_plugin_cleanup, quillon_plugin_cleanup);
const auto kGlobalCleanup =
    QMD_LIBRARY_FUNCTION(Library_Id_Quillon, q::quillon_global_cleanup, quillon_global_cleanup);

template <class Function, class... A>
int call_mapped(const Function& function, A... args) {
    auto resolved = function.resolve();
    if (resolved == nullptr) return PluginSDK_Error_Not_Init;
    return map_quillon_code(resolved(args...));
}

}  // namespace

int map_quillon_code(int agent_code) {
    static const int kTable[] = {0, 1, 4, 1, 5, 7, 6, 6, 6, 1, 1};
    if (agent_code < 0 || agent_code >= static_cast<int>(sizeof(kTable) / sizeof(kTable[0])))
        return PluginSDK_Error_Failed;
    return kTable[agent_code];
}

int quillon_global_init() { return call_mapped(kGlobalInit); }
int quillon_setopt(void* entity, int option, const void* value) { return call_mapped(kSetopt, entity, option, value); }
int quillon_setclient(void* entity, void* user_data) { return call_mapped(kSetclient, entity, user_data); }
int quillon_add_entity(void* entity) { return call_mapped(kAddEntity, entity); }
int quillon_remove_entity(void* entity) { return call_mapped(kRemoveEntity, entity); }
int quillon_plugin_cleanup(void* entity) { return call_mapped(kPluginCleanup, entity); }

void* quillon_plugin_init() {
    auto resolved = kPluginInit.resolve();
    return resolved == nullptr ? nullptr : resolved();
}

int quillon_global_cleanup() { return kGlobalCleanup.call() ? PluginSDK_Succeed : PluginSDK_Error_Not_Init; }

void quillon_ignored_callback(void*, uintptr_t, int, ...) {}

}  // namespace com::pluginsystem::plugin
