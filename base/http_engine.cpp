#include "base/http_engine.h"

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_engine";

bool proxy_combination_allowed(int type, const std::string& host, int port, const std::string& user,
                               const std::string& password) {
    switch (type) {
        case 0:
            return port == 0 && host.empty() && user.empty() && password.empty();
        case 1:
        case 3:
            return port > 0 && !host.empty();
        case 2:
            return user.empty() && password.empty();
        default:
            return false;
    }
}
}  // namespace

HttpEngine::HttpEngine() = default;
HttpEngine::~HttpEngine() = default;

int HttpEngine::init() {
    internal_log(PluginSDKLog_Info, "HttpEngine::init transfers not available in this build");
    return 0;
}

void HttpEngine::uninit() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    domains_.clear();
}

int HttpEngine::add_domain(const std::string& host) {
    if (host.empty()) {
        assert_fail(kSource, __LINE__);
        return 6;
    }
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return domains_.insert(host).second ? 0 : 2;
}

int HttpEngine::set_proxy(int type, const std::string& host, int port, const std::string& user,
                          const std::string& password) {
    if (!proxy_combination_allowed(type, host, port, user, password)) {
        assert_fail(kSource, __LINE__);
        return 6;
    }
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    proxy_type_ = type;
    proxy_host_ = host;
    proxy_port_ = port;
    proxy_user_ = user;
    proxy_password_ = password;
    return 0;
}

HttpEngine::ProxySetting HttpEngine::get_proxy() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return ProxySetting{proxy_type_, proxy_host_, proxy_port_, proxy_user_, proxy_password_};
}

}  // namespace com::pluginsystem::base::http
