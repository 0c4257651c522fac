// The configuration pull: an HTTPS POST of the plugin application ids to
// the service, whose reply carries the plugin configuration text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base_processor.h"

namespace com::pluginsystem::plugin {

class PluginConfigProcessor : public base::BaseProcessor {
public:
    static constexpr int kUnknownError = 99998;
    static constexpr int kRemovedError = 1000000;

    PluginConfigProcessor(int64_t request_id, Completion completion);
    ~PluginConfigProcessor() override;

    int get_url(std::string& url) override;
    int get_param(std::string& body) override;
    int get_headers(std::vector<std::string>& headers) override;
    PluginSDKCode process_request_complete(int cookie, base::http::HttpTaskResult result, int http_code,
                                           int network_code, int local_code, std::string body, int* error) override;
    bool is_need_retry(int error, int http_code) override;
    int get_success_code() override;
    int get_unknown_error_code() override;
};

}  // namespace com::pluginsystem::plugin
