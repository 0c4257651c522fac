/*
 * Builds the managers of the SDK core in a fixed order, passes login, logout and common parameters
 * on to them, and stops them again. The start runs inside a catch-all, so its caller gets a code
 * and no exception, and a start that fails after the path registry is torn down on the spot. The
 * free functions at the end fetch the current core from the global holder and return one of its
 * members, so other code can reach a manager without keeping the core. Teardown stops the managers
 * but leaves the pointers set.
 */
#include "framework/app_logic_center.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/assert_line.h"
#include "base/file_path_manager.h"
#include "base/http_engine.h"
#include "base/internal_log.h"
#include "base/json_text.h"
#include "base/library_manager.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"
#include "base/util_request_header.h"
#include "framework/plugin_system_implement.h"
#include "framework/sdk_core.h"
#include "framework/weburl/web_url_manager.h"
#include "sdk/aiengine_util_manager.h"
#include "sdk/asr_util_manager.h"
#include "sdk/zorp2p_util_manager.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "framework/app_logic_center";

// Makes a member once; false (with its assertion line) when it is still
// missing afterwards.
template <class T>
bool make_member(boost::shared_ptr<T>& member, int line) {
    // An existing member is kept, so a second initialize on the same core runs the initialisers
    // again on the same objects.
    if (!member) member.reset(new T());
    if (!member) {
        base::assert_fail(kSource, line);
        return false;
    }
    return true;
}

// Every key a reader of the initialisation text takes.
constexpr const char* kInitKeys[] = {"app_cache_dir",
                                     "tmp_dir",
                                     "res_dir",
                                     "main_app_dir",
                                     "enable_remote_process",
                                     "enable_elevate",
                                     "max_crash_count_to_disable_report",
                                     "enable_close_remote_process",
                                     "max_crash_count_to_close_remote_process",
                                     "enable_p2p_download_callback_radio",
                                     "crash_report_url",
                                     "module_dir_name",
                                     "enable_plugin_update"};

// A misspelt key would silently leave its setting at the default.
void log_unknown_init_keys(const std::string& param) {
    boost::property_tree::ptree tree;
    try {
        base::read_json_text(param, tree);
    } catch (const std::exception&) {
        return;  // the readers say so
    }
    for (const auto& item : tree) {
        // In a property tree the elements of a JSON array have empty keys, so a text such as [1,2]
        // passes without a warning per element.
        if (item.first.empty()) continue;  // not an object
        // The match is exact and covers the top level alone: "Tmp_dir" is reported. So is
        // "mac_apptore", which is not in the list because initialisation does not read it.
        if (std::find(std::begin(kInitKeys), std::end(kInitKeys), item.first) != std::end(kInitKeys)) continue;
        // The key is client text, so the format cuts it at 64 bytes to bound the log line.
        internal_log(PluginSDKLog_Warning, "AppLogicCenter::initialize unknown key[%.64s] ignored", item.first.c_str());
    }
}

}  // namespace

// One plain pointer shared by every core and read without a lock, so it must be set while no core
// is starting or stopping.
void (*AppLogicCenter::step_hook)(int step) = nullptr;

AppLogicCenter::AppLogicCenter() = default;
// Releases the members without calling uninitialize; an ordered stop has to be requested before
// the last reference goes.
AppLogicCenter::~AppLogicCenter() = default;

int AppLogicCenter::initialize(const std::string& param) {
    // An exception leaves this value in place, so a member that throws is reported with the same
    // code as one that cannot be made.
    int code = PluginSDK_Error_Null_Pointer;
    try {
        code = build_members(param);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "AppLogicCenter::initialize exception[%s]", e.what());
    } catch (...) {
        internal_log(PluginSDKLog_Error, "AppLogicCenter::initialize unknown exception");
    }
    // The core is dropped on failure: whatever a member after the path
    // registry started (timers, threads, callbacks holding the plugin
    // system) is stopped first.
    if (code != PluginSDK_Succeed && web_url_manager_) {
        // A path failure on a fresh core returns before web_url_manager_ is made and skips this
        // block. A throw at step 6 arrives with the P2P manager made and the AI engine, ASR and
        // plugin system members still null, which uninitialize passes over.
        try {
            // A throw in here ends the teardown at that step, and the caller still receives the
            // code of the failed start.
            uninitialize();
        } catch (const std::exception& e) {
            internal_log(PluginSDKLog_Error, "AppLogicCenter::uninitialize exception[%s]", e.what());
        } catch (...) {
            internal_log(PluginSDKLog_Error, "AppLogicCenter::uninitialize unknown exception");
        }
    }
    return code;
}

// Runs after the member's own call has returned, so a hook that throws at step 6 leaves an
// initialised P2P manager for the teardown to stop.
void AppLogicCenter::step_done(int step) {
    if (step_hook) step_hook(step);
}

// Goes member by member: make, initialise, report the step. An early return or a throw leaves what
// was made so far in place for initialize to tear down. The paths come first because the cache
// directory is taken from them, and the plugin system comes last, when the other managers have
// started.
int AppLogicCenter::build_members(const std::string& param) {
    log_unknown_init_keys(param);
    if (!make_member(file_path_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    const int code = file_path_manager_->initialize(param);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    std::string cache_dir = file_path_manager_->get_app_cache_path();
    // Removes a single trailing separator: with '/' as separator, "/data/cache/" becomes
    // "/data/cache" and a bare "/" becomes empty. The P2P manager receives this form.
    if (!cache_dir.empty() && cache_dir.back() == base::platform::get_local_path_seperator()) cache_dir.pop_back();

    if (!make_member(web_url_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    web_url_manager_->initialize();
    // Before the engine starts: its DNS requests carry the user agent.
    base::set_request_identity(web_url_manager_);
    // The path registry reports no step, so 3 is the first number a hook sees during a start.
    step_done(3);

    if (!make_member(http_engine_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    http_engine_->init();
    step_done(4);

    // Registers the update agent; it reaches this member through the
    // accessor while the holder's lock is held by this thread.
    if (!make_member(library_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    library_manager_->initialize();
    step_done(5);

    if (!make_member(zor_p2p_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    zor_p2p_manager_->initialize(cache_dir);
    step_done(6);
    if (!make_member(aiengine_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    aiengine_manager_->initialize();
    step_done(7);
    if (!make_member(asr_manager_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    asr_manager_->initialize();
    step_done(8);

    if (!make_member(plugin_system_, __LINE__)) return PluginSDK_Error_Null_Pointer;
    plugin_system_->initialize(param);
    step_done(9);
    return PluginSDK_Succeed;
}

// The order is not the reverse of the start: the HTTP engine and the plugin system stop before the
// library, P2P and AI engine managers. The null checks let it run on a partly built core. Since
// the pointers stay set, a second call reaches every manager's uninitialize again.
void AppLogicCenter::uninitialize() {
    mac_appstore_ = false;
    // The core is no longer reachable once its teardown starts, and
    // neither are the identity's user agent and cookies.
    base::set_request_identity(boost::shared_ptr<base::RequestIdentity>());
    if (web_url_manager_) web_url_manager_->uninitialize();
    // Reported even when the member was never made, so the step numbers mean the same for a partly
    // built core.
    step_done(-1);
    if (http_engine_) http_engine_->uninit();
    step_done(-2);
    if (plugin_system_) plugin_system_->uninitialize();
    step_done(-3);
    if (library_manager_) library_manager_->uninitialize();
    step_done(-4);
    if (zor_p2p_manager_) zor_p2p_manager_->uninitialize();
    step_done(-5);
    if (aiengine_manager_) aiengine_manager_->uninitialize();
    step_done(-6);
    if (file_path_manager_) file_path_manager_->uninitialize();
    step_done(-7);
    if (asr_manager_) asr_manager_->uninitialize();
    step_done(-8);
}

// The flag is atomic, so a thread may ask while read_mac_appstore or the teardown writes it.
bool AppLogicCenter::is_mac_appstore() const {
    return mac_appstore_;
}

int AppLogicCenter::read_mac_appstore(const std::string& param) {
    if (param.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    try {
        // get_optional is empty both for an absent key and for a value that does not convert to
        // bool, so either leaves the flag as it was. An exception from the parsing becomes the
        // parse error below.
        const boost::optional<bool> flag = base::convert_string_to_ptree(param).get_optional<bool>("mac_apptore");
        if (flag) mac_appstore_ = *flag;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "AppLogicCenter::read_mac_appstore exception[%s]", e.what());
        return PluginSDK_Error_Param_Parse;
    }
    return PluginSDK_Succeed;
}

// Without a URL manager the text is dropped and the call still reports success; logout and
// set_common_param behave alike.
int AppLogicCenter::login(const std::string& json) {
    if (web_url_manager_) web_url_manager_->init_internal_state(json);
    return PluginSDK_Succeed;
}

int AppLogicCenter::logout() {
    if (web_url_manager_) web_url_manager_->reset_internal_state();
    return PluginSDK_Succeed;
}

int AppLogicCenter::set_common_param(const std::string& json) {
    if (web_url_manager_) web_url_manager_->set_common_param(json);
    // This call is given no text, so the order matters: the URL manager has to take the new values
    // first.
    if (plugin_system_) plugin_system_->update_common_param();
    return PluginSDK_Succeed;
}

// Like the getters below, takes no lock and returns a counted reference, empty until build_members
// has made the member.
boost::shared_ptr<WebUrlManager> AppLogicCenter::get_web_url_manager() {
    return web_url_manager_;
}
boost::shared_ptr<base::http::HttpEngine> AppLogicCenter::get_http_engine() {
    return http_engine_;
}
boost::shared_ptr<base::qmd::LibraryManager> AppLogicCenter::get_library_manager() {
    return library_manager_;
}
boost::shared_ptr<PluginSystem> AppLogicCenter::get_plugin_system() {
    return plugin_system_;
}
boost::shared_ptr<sdk::Zorp2pUtilManager> AppLogicCenter::get_zor_p2p_manager() {
    return zor_p2p_manager_;
}
boost::shared_ptr<sdk::AIEngineUtilManager> AppLogicCenter::get_aiengine_manager() {
    return aiengine_manager_;
}
boost::shared_ptr<base::FilePathManager> AppLogicCenter::get_file_path_manager() {
    return file_path_manager_;
}
boost::shared_ptr<sdk::AsrUtilManager> AppLogicCenter::get_asr_manager() {
    return asr_manager_;
}

}  // namespace com::pluginsystem::plugin

namespace com::pluginsystem::base {

namespace {

// A member of the current core; the counted reference to the core is
// dropped before returning.
template <class T>
boost::shared_ptr<T> core_member(boost::shared_ptr<T> (plugin::AppLogicCenter::*getter)()) {
    // This reference keeps the core alive between the null check and the getter call. The returned
    // member has its own count and may outlive the core.
    boost::shared_ptr<plugin::AppLogicCenter> core = g_object_sdk_core().get_object();
    if (!core) return boost::shared_ptr<T>();
    // The core is dereferenced first because boost::shared_ptr has no ->* operator for member
    // pointers.
    return ((*core).*getter)();
}

}  // namespace

// Nothing is cached in these accessors: a result can be set on one call and empty on the next, so
// callers check it every time.
boost::shared_ptr<plugin::WebUrlManager> get_web_url_manager() {
    return core_member(&plugin::AppLogicCenter::get_web_url_manager);
}
boost::shared_ptr<http::HttpEngine> get_http_engine() {
    return core_member(&plugin::AppLogicCenter::get_http_engine);
}
boost::shared_ptr<qmd::LibraryManager> get_library_manager() {
    return core_member(&plugin::AppLogicCenter::get_library_manager);
}
boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager() {
    return core_member(&plugin::AppLogicCenter::get_zor_p2p_manager);
}
boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager() {
    return core_member(&plugin::AppLogicCenter::get_aiengine_manager);
}
boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager() {
    return core_member(&plugin::AppLogicCenter::get_asr_manager);
}
boost::shared_ptr<FilePathManager> get_file_path_manager() {
    return core_member(&plugin::AppLogicCenter::get_file_path_manager);
}
boost::shared_ptr<plugin::PluginSystem> get_plugin_system() {
    return core_member(&plugin::AppLogicCenter::get_plugin_system);
}

// Does not go through core_member, which returns shared pointers; the local reference covers the
// read of the flag.
bool is_mac_appstore() {
    boost::shared_ptr<plugin::AppLogicCenter> core = g_object_sdk_core().get_object();
    return core && core->is_mac_appstore();
}

}  // namespace com::pluginsystem::base
