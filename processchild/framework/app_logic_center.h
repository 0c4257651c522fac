#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "base/plugin_sdk_define.h"
#include "base/safe_refcount_object.h"

namespace com::pluginsystem::base::qmd {
class LibraryManager;
}
namespace com::pluginsystem::sdk {
class Zorp2pUtilManager;
class AIEngineUtilManager;
class AsrUtilManager;
}  // namespace com::pluginsystem::sdk

namespace com::pluginsystem::plugin {

class PluginServerManager;

// The host's root object: starts the message loops and owns the library
// manager, the adapters and the plugin server manager.
class AppLogicCenter : private boost::noncopyable, public boost::enable_shared_from_this<AppLogicCenter> {
public:
    AppLogicCenter();
    virtual ~AppLogicCenter();

    PluginSDKCode initialize(const std::string& app_cache_path);
    void uninitialize();

    boost::shared_ptr<base::qmd::LibraryManager> get_library_manager();
    boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager();
    boost::shared_ptr<PluginServerManager> get_server_manager();
    boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager();
    boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager();

private:
    // Undoes what a failed initialize started, so nothing outlives main.
    void undo_partial_start();

    boost::shared_ptr<base::qmd::LibraryManager> library_manager_;
    boost::shared_ptr<sdk::Zorp2pUtilManager> zor_p2p_manager_;
    boost::shared_ptr<PluginServerManager> server_manager_;
    boost::shared_ptr<sdk::AIEngineUtilManager> aiengine_manager_;
    boost::shared_ptr<sdk::AsrUtilManager> asr_manager_;
};

}  // namespace com::pluginsystem::plugin

extern com::pluginsystem::base::SafeRefcountObject<com::pluginsystem::plugin::AppLogicCenter> g_object_app_logic_center;
