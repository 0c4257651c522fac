// The C interface's JSON readers over arbitrary bytes: the initialisation
// text, the login text and the common-parameter text, through the readers
// the exports use (no thread, no file, no core). Byte 0 picks the reader;
// the rest is the text.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/json_text.h"
#include "framework/init_setting.h"
#include "framework/weburl/web_url_params.h"

namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;

// The readers log what they refuse; nothing is delivered here.
extern "C" int internal_log(int, const char*, ...) {
    return 0;
}

namespace {

// Every key of the initialisation text, read as its reader reads it.
void read_init_text(const std::string& text) {
    ptree tree;
    try {
        com::pluginsystem::base::read_json_text(text, tree);
    } catch (const boost::property_tree::json_parser_error&) {
        return;  // the readers see an empty tree
    }
    for (const char* key : {"app_cache_dir", "tmp_dir", "res_dir", "main_app_dir", "crash_report_url"})
        (void)tree.get_optional<std::string>(key);
    bool flags[] = {true, false, true, true};
    const char* flag_keys[] = {"enable_remote_process", "enable_elevate", "enable_close_remote_process",
                               "enable_plugin_update"};
    for (int i = 0; i < 4; ++i) plugin::read_init_setting(tree, "fuzz", flag_keys[i], flags[i]);
    int numbers[] = {3, 5, 0};
    const char* number_keys[] = {"max_crash_count_to_disable_report", "max_crash_count_to_close_remote_process",
                                 "enable_p2p_download_callback_radio"};
    for (int i = 0; i < 3; ++i) plugin::read_init_setting(tree, "fuzz", number_keys[i], numbers[i]);
    std::string module_dir = "resources";
    plugin::read_init_setting(tree, "fuzz", "module_dir_name", module_dir);
    (void)tree.get_optional<bool>("mac_apptore");
}

void read_login_text(const std::string& text) {
    plugin::LoginParams params;
    std::string failed;
    const int code = plugin::read_login_params(text, params, failed);
    if (code == PluginSDK_Succeed) {
        // Success means every required step was reached, with a user key.
        if (!failed.empty() || !params.uk || params.uk->empty() || !params.cookies || !params.sign_key ||
            !params.qrts || !params.user_cache_dir)
            std::abort();
    } else if (code == PluginSDK_Error_Param) {
        if (failed != "uk" && failed != "cookies" && failed != "sign_key" && failed != "qrts") std::abort();
    } else if (code != PluginSDK_Error_Param_Parse) {
        std::abort();
    }
}

void read_common_text(const std::string& text) {
    plugin::CommonParams params;
    std::string failed;
    const int code = plugin::read_common_params(text, params, failed);
    if (code == PluginSDK_Succeed ? !failed.empty() : code != PluginSDK_Error_Param_Parse) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            read_init_text(text);
            break;
        case 1:
            read_login_text(text);
            break;
        default:
            read_common_text(text);
            break;
    }
    return 0;
}
