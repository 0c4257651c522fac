// One service request: posts a body to a URL through the engine, lets the
// derived class read the reply, retries failed attempts and reports one
// final outcome to its owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/http_curl_define.h"
#include "base/retry_base.h"

namespace com::pluginsystem::base {

class BaseProcessor : public RetryBase {
public:
    typedef boost::function<void(int64_t request_id, int error, const boost::property_tree::ptree& data)> Completion;

    static constexpr int kRestartFailedError = 1200000;
    // Service replies are small; a longer one fails its transfer with
    // HttpLocal_Body_Too_Large, which reaches the owner unparsed and unretried.
    static constexpr size_t kMaxReplySize = 1024 * 1024;

    BaseProcessor(int64_t request_id, Completion completion);
    ~BaseProcessor() override;

    void retry(int retry_type, const std::string& retry_param) override;
    virtual int cancel();
    virtual void on_notify(const boost::property_tree::ptree& data);
    virtual int get_url(std::string& url) = 0;
    virtual int get_param(std::string& body);
    virtual int get_headers(std::vector<std::string>& headers);
    virtual PluginSDKCode process_request_complete(int cookie, http::HttpTaskResult result, int http_code,
                                                   int network_code, int local_code, std::string body, int* error) = 0;
    virtual bool is_need_retry(int error, int http_code);
    virtual int get_success_code();
    virtual int get_unknown_error_code();
    virtual int notify(int error, const boost::property_tree::ptree& data);

    // 0 when the engine took the request, else 1.
    int start();
    PluginSDKCode on_request_complete(int cookie, http::HttpTaskResult result, int http_code, int network_code,
                                      int local_code, std::string body);
    int get_cookie();
    int64_t get_request_id() const { return _request_id; }

    // The URL with every query value replaced, for log lines.
    static std::string redact_url(const std::string& url);

private:
    Completion _completion;
    // Guards the cookie: start, cancel and the completion come from the
    // caller's thread, the logic loop and the transfer loop.
    boost::recursive_mutex _cookie_mutex;
    int _cookie = -1;
    const int64_t _request_id;
};

}  // namespace com::pluginsystem::base
