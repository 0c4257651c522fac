/*
 * Puts a C interface in front of the shared core object and turns C++ failures into integer codes.
 * Functions with a required pointer refuse null first; their work then runs inside guarded, where
 * a thrown exception becomes PluginSDK_Error_Failed. Common parameters, login, logout and the two
 * plugin queries go on through with_core, while the domain goes to the web URL manager.
 * plugin_sdk_init has to come first, since with_core answers PluginSDK_Error_Not_Init as long as
 * the holder is empty.
 */
#include "plugin_system/plugin_system.h"

#include <cstdlib>
#include <ctime>
#include <exception>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/log_manager.h"
#include "base/message_loop_manager.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/exit_manager.h"
#include "framework/plugin_system_implement.h"
#include "framework/sdk_core.h"
#include "framework/weburl/web_url_manager.h"

namespace {

namespace base = com::pluginsystem::base;
using com::pluginsystem::plugin::AppLogicCenter;
using com::pluginsystem::plugin::PluginSystem;

constexpr const char* kSource = "plugin_system";

// Pairs the assertion line with the return code, so that a failed check is a single return
// statement.
int refuse(int line, int code) {
    base::assert_fail(kSource, line);
    return code;
}

// No exception may cross the C interface.
template <class Body>
int guarded(const char* name, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "%s exception[%s]", name, e.what());
    } catch (...) {
        internal_log(PluginSDKLog_Error, "%s unknown exception", name);
    }
    // Reached only after one of the handlers above; a body that finishes returns its own code
    // directly.
    return PluginSDK_Error_Failed;
}

// Runs |call| on a counted reference to the core, taken and released
// without holding the holder's lock across the call.
template <class Call>
int with_core(int line, Call&& call) {
    // The line is the export's own __LINE__, so the assertion points at the refused call and not
    // at this helper.
    if (!base::g_object_sdk_core().get_object()) return refuse(line, PluginSDK_Error_Not_Init);
    boost::shared_ptr<AppLogicCenter> core = base::g_object_sdk_core().get_object();
    // The reference is fetched anew, so it is tested again: the core may have gone since the first
    // look.
    if (!core) return refuse(line, PluginSDK_Error_Not_Init);
    // The local reference is counted until the call returns, so a shutdown on another thread
    // cannot destroy the core midway.
    return call(*core);
}

}  // namespace

extern "C" {

QMD_EXPORT const char* plugin_sdk_get_version(void) {
    return "1.0.0.1";
}

QMD_EXPORT int plugin_sdk_init(const char* param, PluginSDKLogCallback log_callback,
                               PluginSDKStatisticCallback statistic_callback, PluginSDKEventCallback event_callback) {
    if (!param) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_init", [&] {
        // Before the HTTP engine's libcurl and the databases initialise it.
        base::keep_crypto_through_exit();
        // The callbacks go in before the loops and the core start, so that what those log or
        // announce can already reach the client.
        set_internal_log_callback(log_callback, statistic_callback, param);
        base::set_event_callback(event_callback);
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        if (!base::messageloop::initialize()) return refuse(__LINE__, PluginSDK_Error_Not_Init);
        // Counts only the first time; a later call leaves the core as it is.
        if (base::g_object_sdk_core().initialize(param) != PluginSDK_Succeed)
            return refuse(__LINE__, PluginSDK_Error_Not_Init);
        // The cast makes this an int like refuse's result; a lambda whose returns deduce different
        // types does not compile.
        return static_cast<int>(PluginSDK_Succeed);
    });
}

QMD_EXPORT int plugin_sdk_uninit(void) {
    return guarded("plugin_sdk_uninit", [] {
        set_internal_log_callback(nullptr, nullptr, nullptr);
        // Waits for an event callback running on another thread, since the slot's mutex is held
        // during callbacks; none runs afterwards until a new one is set. The mutex is recursive,
        // so a call from inside the callback does not deadlock here.
        base::set_event_callback(nullptr);
        base::ExitManager::instance()->set_exit();
        return static_cast<int>(PluginSDK_Succeed);
    });
}

QMD_EXPORT int plugin_sdk_set_domain(const char* domain) {
    if (!domain) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_set_domain", [&] {
        boost::shared_ptr<com::pluginsystem::plugin::WebUrlManager> manager = base::get_web_url_manager();
        if (!manager) return refuse(__LINE__, PluginSDK_Error_Not_Init);
        manager->set_domain(domain);
        return static_cast<int>(PluginSDK_Succeed);
    });
}

QMD_EXPORT int plugin_sdk_set_common_param(const char* json) {
    if (!json) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_set_common_param", [&] {
        return with_core(__LINE__, [&](AppLogicCenter& core) { return core.set_common_param(json); });
    });
}

QMD_EXPORT int plugin_sdk_login(const char* json) {
    if (!json) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_login",
                   [&] { return with_core(__LINE__, [&](AppLogicCenter& core) { return core.login(json); }); });
}

QMD_EXPORT int plugin_sdk_logout(void) {
    return guarded("plugin_sdk_logout",
                   [] { return with_core(__LINE__, [](AppLogicCenter& core) { return core.logout(); }); });
}

QMD_EXPORT int plugin_sdk_get_plugin_service(int plugin_type, uint64_t* out) {
    if (!out) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_get_plugin_service", [&] {
        return with_core(__LINE__, [&](AppLogicCenter& core) {
            boost::shared_ptr<PluginSystem> plugin_system = core.get_plugin_system();
            // Writes no assertion line, unlike with_core's refusals, and leaves *out as the caller
            // set it.
            if (!plugin_system) return static_cast<int>(PluginSDK_Error_Not_Init);
            return plugin_system->get_plugin_service(plugin_type, out);
        });
    });
}

QMD_EXPORT int plugin_sdk_get_offline_bundle_path(int plugin_type, std::string* out) {
    if (!out) return refuse(__LINE__, PluginSDK_Error_Param);
    return guarded("plugin_sdk_get_offline_bundle_path", [&] {
        return with_core(__LINE__, [&](AppLogicCenter& core) {
            boost::shared_ptr<PluginSystem> plugin_system = core.get_plugin_system();
            if (!plugin_system) return static_cast<int>(PluginSDK_Error_Not_Init);
            return plugin_system->get_offline_bundle_path(plugin_type, *out);
        });
    });
}

}  // extern "C"
