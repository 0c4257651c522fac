/*
 * Carries one request from its start to a final outcome. start gathers URL, body and headers from
 * the virtual hooks, hands them to the engine and stores the returned cookie; on_request_complete
 * matches that cookie, has process_request_complete judge the reply, then finishes, schedules a
 * retry or calls notify. The cookie, guarded by its mutex, marks the transfer in flight and is -1
 * when there is none, which is how a late completion and a second start are turned away.
 */
#include "base/base_processor.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/http_engine.h"
#include "base/internal_log.h"
#include "base/util_request_header.h"

namespace com::pluginsystem::base {

namespace {
constexpr const char* kSource = "base/base_processor";
typedef boost::lock_guard<boost::recursive_mutex> Lock;

// Codes listed here are final for is_need_retry: 31034 with HTTP 200 goes straight to the owner,
// although it lies below the 99999 limit.
bool excluded_error(int error) {
    static const int kExcluded[] = {-1,    -2,    -3,    -4,    -5,    -6,    20,    27,    100,   104,   121,  412,
                                    31034, 31041, 31042, 31044, 31045, 31047, 31244, 31373, 31390, 31426, 31844};
    for (const int excluded : kExcluded) {
        if (error == excluded) return true;
    }
    return false;
}
}  // namespace

BaseProcessor::BaseProcessor(int64_t request_id, Completion completion)
    : _completion(std::move(completion)), _request_id(request_id) {}

BaseProcessor::~BaseProcessor() = default;

// Only text after the first '=' of a pair is masked, so "/a?b=1&c&d=" becomes "/a?b=***&c&d=***";
// a pair without '=' is copied as it stands.
std::string BaseProcessor::redact_url(const std::string& url) {
    const std::string::size_type query = url.find('?');
    if (query == std::string::npos) return url;
    std::string out = url.substr(0, query + 1);
    const std::string rest = url.substr(query + 1);
    std::string::size_type start = 0;
    bool first = true;
    // "<=" gives an empty last pair its turn: "b=1&" has size 4, the second round starts at 4, and
    // the trailing '&' is kept.
    while (start <= rest.size()) {
        std::string::size_type end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        if (!first) out += "&";
        first = false;
        const std::string::size_type equals = pair.find('=');
        out += equals == std::string::npos ? pair : pair.substr(0, equals) + "=***";
        start = end + 1;
    }
    return out;
}

int BaseProcessor::get_cookie() {
    Lock lock(_cookie_mutex);
    return _cookie;
}

// Refuses while a cookie is stored, so one object has at most one transfer at a time.
int BaseProcessor::start() {
    Lock lock(_cookie_mutex);
    if (_cookie != -1) return PluginSDK_Error_Failed;
    boost::shared_ptr<http::HttpEngine> engine = get_http_engine();
    if (!engine) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::string url;
    // The return codes of the hooks are not looked at; an empty URL is the sign of failure.
    get_url(url);
    if (url.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::string body = " ";
    get_param(body);
    std::string user_agent, cookie_text;
    get_user_agent_header(user_agent, cookie_text);
    if (user_agent.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::vector<std::string> headers;
    get_headers(headers);
    headers.push_back(user_agent);
    http::HttpTaskCallbacks callbacks;
    // The bound shared pointer keeps this object alive for as long as the callback exists, so the
    // object must already be owned by one.
    callbacks.on_complete =
        boost::bind(&BaseProcessor::on_request_complete, boost::static_pointer_cast<BaseProcessor>(shared_from_this()),
                    boost::placeholders::_1, boost::placeholders::_2, boost::placeholders::_3, boost::placeholders::_4,
                    boost::placeholders::_5, boost::placeholders::_6);
    // The cookie lock is held: the completion cannot check the cookie
    // before it is stored.
    int cookie = -1;
    if (engine->add_upload_memory_task(url, body, cookie_text, headers, callbacks, &cookie, kMaxReplySize) != 0) {
        _cookie = -1;
        return PluginSDK_Error_Failed;
    }
    _cookie = cookie;
    internal_log(PluginSDKLog_Info, "BaseProcessor::start url = %s param=%s cookie=%d", redact_url(url).c_str(),
                 body.c_str(), static_cast<int>(_request_id));
    return PluginSDK_Succeed;
}

// Retries are stopped first, so that a waiting one does not follow the removed transfer. The
// cookie is taken out under the lock, but the engine is called after its release; a completion
// that still arrives finds -1 and is dropped.
int BaseProcessor::cancel() {
    stop_retry();
    int cookie = -1;
    {
        Lock lock(_cookie_mutex);
        cookie = _cookie;
        _cookie = -1;
    }
    if (cookie == -1) return PluginSDK_Succeed;
    boost::shared_ptr<http::HttpEngine> engine = get_http_engine();
    if (!engine) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    engine->remove_task(cookie);
    return PluginSDK_Succeed;
}

PluginSDKCode BaseProcessor::on_request_complete(int cookie, http::HttpTaskResult result, int http_code,
                                                 int network_code, int local_code, std::string body) {
    {
        Lock lock(_cookie_mutex);
        if (cookie != _cookie) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        // Cleared before the reply is processed, since start refuses to run for a retry while a
        // cookie is stored.
        _cookie = -1;
    }
    // Preset to the unknown error, so a derived class that leaves it untouched has reported a
    // failure.
    int error = get_unknown_error_code();
    if (local_code == http::HttpLocal_Body_Too_Large) {
        internal_log(PluginSDKLog_Error, "BaseProcessor::on_request_complete reply over %zu bytes, cookie=%d",
                     kMaxReplySize, cookie);
        notify(local_code, boost::property_tree::ptree());
        return PluginSDK_Succeed;
    }
    process_request_complete(cookie, result, http_code, network_code, local_code, std::move(body), &error);
    // Success ends here without notify: process_request_complete has to deliver the data to the
    // owner itself.
    if (error == get_success_code()) return PluginSDK_Succeed;
    // The owner hears of the error only if no retry is wanted or none could be scheduled. Type 0
    // is the one that retry accepts.
    if (is_need_retry(error, http_code) && start_retry(0, std::string()) == 0) return PluginSDK_Succeed;
    notify(error, boost::property_tree::ptree());
    return PluginSDK_Succeed;
}

// Goes through start again, so the hooks are asked anew for URL, body and headers on each attempt.
void BaseProcessor::retry(int retry_type, const std::string& /*retry_param*/) {
    if (retry_type != 0) {
        assert_fail(kSource, __LINE__);
        return;
    }
    internal_log(PluginSDKLog_Error, "BaseProcessor retry");
    if (start() != 0) {
        assert_fail(kSource, __LINE__);
        notify(kRestartFailedError, boost::property_tree::ptree());
        return;
    }
    // A cancel that ran between the timer and the start saw no transfer.
    if (retry_stopped()) cancel();
}

void BaseProcessor::on_notify(const boost::property_tree::ptree& /*data*/) {}

int BaseProcessor::get_param(std::string& body) {
    body = " ";
    return 0;
}

int BaseProcessor::get_headers(std::vector<std::string>& /*headers*/) {
    return 0;
}

// With HTTP 200, error 99999 is retried and 100000 is not; with HTTP 503 neither is.
bool BaseProcessor::is_need_retry(int error, int http_code) {
    return error <= 99999 && !excluded_error(error) && http_code < 500;
}

int BaseProcessor::get_success_code() {
    return 0;
}

int BaseProcessor::get_unknown_error_code() {
    return 99999;
}

// on_notify sees the data before the owner does; without a completion neither is called.
int BaseProcessor::notify(int error, const boost::property_tree::ptree& data) {
    release_later();
    if (!_completion) return 0;
    on_notify(data);
    if (_completion) _completion(_request_id, error, data);
    return 0;
}

}  // namespace com::pluginsystem::base
