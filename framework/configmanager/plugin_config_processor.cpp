/*
 * Answers the questions a base request class asks about one configuration pull: where to send it,
 * what body and headers it carries, and what its outcome means. Address, body and headers are
 * supplied first; process_request_complete then turns the transfer result into a single error
 * number. A reply whose errno is 0 is handed on through notify, while other outcomes are logged
 * and left in the error output. The object adds no state of its own to the base class.
 */
#include "framework/configmanager/plugin_config_processor.h"

#include <exception>

#include <boost/property_tree/ptree.hpp>

#include "base/assert_line.h"
#include "base/http_curl_text.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "framework/app_logic_center.h"
#include "framework/weburl/web_url_manager.h"

namespace com::pluginsystem::plugin {

namespace {
constexpr const char* kSource = "framework/configmanager/plugin_config_processor";
}

PluginConfigProcessor::PluginConfigProcessor(int64_t request_id, Completion completion)
    : BaseProcessor(request_id, std::move(completion)) {}

PluginConfigProcessor::~PluginConfigProcessor() = default;

// Without a WebUrlManager the url argument is left as the caller passed it and the pull cannot
// start.
int PluginConfigProcessor::get_url(std::string& url) {
    boost::shared_ptr<WebUrlManager> manager = base::get_web_url_manager();
    if (!manager) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return manager->get_plugin_config_url(url);
}

// The id goes in as a bare number inside a one-element array: 42 gives {"app_ids": [42]}.
int PluginConfigProcessor::get_param(std::string& body) {
    body = "{\"app_ids\": [" + std::to_string(base::platform::get_plugin_config_param()) + "]}";
    return PluginSDK_Succeed;
}

int PluginConfigProcessor::get_headers(std::vector<std::string>& headers) {
    headers.push_back("Accept-Encoding:gzip,deflate");
    headers.push_back("Content-Type:application/json");
    return PluginSDK_Succeed;
}

// The return code says whether the call itself was valid, not whether the pull worked: a failed
// pull still returns PluginSDK_Succeed, with the reason in *error. The preset 99999 survives only
// for a result that no case below handles.
PluginSDKCode PluginConfigProcessor::process_request_complete(int cookie, base::http::HttpTaskResult result,
                                                              int http_code, int network_code, int local_code,
                                                              std::string body, int* error) {
    if (!error) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    *error = 99999;
    try {
        boost::property_tree::ptree reply;
        switch (result) {
            case base::http::HttpTask_Succeed:
                internal_log(PluginSDKLog_Info, " PluginConfigProcessor::process_request_complete ret = %s ",
                             base::http::loggable_body(body).c_str());
                base::read_json_text(body, reply);
                *error = base::decimal_or_throw<int>(reply.get_child("errno").data());
                // A non-zero errno, say 5, becomes *error as it stands and falls through to the
                // failure log without notify.
                if (*error == 0) {
                    notify(0, reply);
                    return PluginSDK_Succeed;
                }
                break;
            case base::http::HttpTask_Failed:
                // A failed transfer is expected to carry a JSON body too; if error_code is absent,
                // get_child throws and the catch reports kUnknownError instead.
                base::read_json_text(body, reply);
                *error = base::decimal_or_throw<int>(reply.get_child("error_code").data());
                break;
            case base::http::HttpTask_Removed:
                *error = kRemovedError;
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        *error = get_unknown_error_code();
        internal_log(PluginSDKLog_Error,
                     "PluginConfigProcessor::process_request_complete parse response exception[%s][%s]",
                     base::http::loggable_body(body).c_str(), e.what());
    }
    internal_log(PluginSDKLog_Error,
                 "PluginConfigProcessor::process_request_complete fail error=%d, http_task_result=%d, http_code=%d, "
                 "network_code=%d, local_code=%d, cookie=%d",
                 *error, static_cast<int>(result), http_code, network_code, local_code, cookie);
    return PluginSDK_Succeed;
}

bool PluginConfigProcessor::is_need_retry(int error, int http_code) {
    return BaseProcessor::is_need_retry(error, http_code);
}

int PluginConfigProcessor::get_success_code() {
    return 0;
}

int PluginConfigProcessor::get_unknown_error_code() {
    return kUnknownError;
}

}  // namespace com::pluginsystem::plugin
