// Root of the SDK core: creates the library's managers in a fixed order,
// routes the client's login and parameters, tears the managers down again.
#pragma once

#include <atomic>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace com::pluginsystem::base {
class FilePathManager;
namespace http {
class HttpEngine;
}
namespace qmd {
class LibraryManager;
}
}  // namespace com::pluginsystem::base

namespace com::pluginsystem::sdk {
class Zorp2pUtilManager;
class AIEngineUtilManager;
class AsrUtilManager;
}  // namespace com::pluginsystem::sdk

namespace com::pluginsystem::plugin {

class WebUrlManager;
class PluginSystem;

class AppLogicCenter : private boost::noncopyable, public boost::enable_shared_from_this<AppLogicCenter> {
public:
    AppLogicCenter();
    virtual ~AppLogicCenter();

    // 0; the path registry's code when the paths are missing; 5 when a
    // member cannot be made.
    int initialize(const std::string& param);
    void uninitialize();

    // Whether hosts are told "--mac_appstore=1". Initialisation does not read
    // the key, so the flag stays false unless read_mac_appstore is called.
    bool is_mac_appstore() const;
    // 6 for an empty text; an absent "mac_apptore" key leaves the flag.
    int read_mac_appstore(const std::string& param);

    int login(const std::string& json);
    int logout();
    int set_common_param(const std::string& json);

    boost::shared_ptr<WebUrlManager> get_web_url_manager();
    boost::shared_ptr<base::http::HttpEngine> get_http_engine();
    boost::shared_ptr<base::qmd::LibraryManager> get_library_manager();
    boost::shared_ptr<PluginSystem> get_plugin_system();
    boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager();
    boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager();
    boost::shared_ptr<base::FilePathManager> get_file_path_manager();
    boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager();

    // Test seam: called with a step number once that step is done, 3 to 9
    // for the members' initialisation, -1 to -8 for the teardown steps; a
    // hook that throws stands for a member that throws.
    static void (*step_hook)(int step);

private:
    int build_members(const std::string& param);
    void step_done(int step);

    boost::shared_ptr<WebUrlManager> web_url_manager_;
    boost::shared_ptr<base::http::HttpEngine> http_engine_;
    boost::shared_ptr<base::qmd::LibraryManager> library_manager_;
    boost::shared_ptr<PluginSystem> plugin_system_;
    boost::shared_ptr<sdk::Zorp2pUtilManager> zor_p2p_manager_;
    boost::shared_ptr<sdk::AIEngineUtilManager> aiengine_manager_;
    boost::shared_ptr<base::FilePathManager> file_path_manager_;
    boost::shared_ptr<sdk::AsrUtilManager> asr_manager_;
    std::atomic<bool> mac_appstore_{false};
};

}  // namespace com::pluginsystem::plugin

namespace com::pluginsystem::base {

// The core's managers, empty while the library is not initialised (the
// engine's and the path registry's accessors are declared beside their types).
boost::shared_ptr<plugin::WebUrlManager> get_web_url_manager();
boost::shared_ptr<qmd::LibraryManager> get_library_manager();
boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager();
boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager();
boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager();
// The core's plugin system, for the C interface and tests.
boost::shared_ptr<plugin::PluginSystem> get_plugin_system();
// False whenever the library is not initialised.
bool is_mac_appstore();

}  // namespace com::pluginsystem::base
