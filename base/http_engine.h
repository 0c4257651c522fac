// Entry of the SDK library's HTTP(S) transfers. This build carries only the
// engine's configuration face (domains for DNS pinning, proxy); transfers
// arrive with the HTTP stack.
#pragma once

#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace com::pluginsystem::base::http {

class HttpEngine : private boost::noncopyable, public boost::enable_shared_from_this<HttpEngine> {
public:
    HttpEngine();
    virtual ~HttpEngine();

    int init();
    void uninit();

    // 0 added, 2 already present, 6 empty host.
    int add_domain(const std::string& host);
    // Types 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5; 6 for a refused combination.
    int set_proxy(int type, const std::string& host, int port, const std::string& user, const std::string& password);
    // The proxy last stored, as set_proxy received it.
    struct ProxySetting {
        int type;
        std::string host;
        int port;
        std::string user;
        std::string password;
    };
    ProxySetting get_proxy();

private:
    boost::recursive_mutex mutex_;
    std::set<std::string> domains_;
    int proxy_type_ = 0;
    std::string proxy_host_;
    std::string proxy_user_;
    std::string proxy_password_;
    int proxy_port_ = 0;
};

}  // namespace com::pluginsystem::base::http
