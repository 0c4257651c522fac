// What the SDK library knows about the service and the signed-in user: the
// domain and its roots, the client's common parameters, the login state and
// the common query that every service request carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/util_request_header.h"

namespace com::pluginsystem::plugin {

// Client threads write the state while the loops read it: every operation
// holds the manager's mutex and getters hand out copies. The core installs
// it as the identity of the HTTP stack's requests.
class WebUrlManager : public base::RequestIdentity,
                      private boost::noncopyable,
                      public boost::enable_shared_from_this<WebUrlManager> {
public:
    WebUrlManager();
    ~WebUrlManager() override;

    int initialize();
    void uninitialize();

    int set_domain(const std::string& domain);
    int set_common_param(const std::string& json);
    int init_internal_state(const std::string& json);
    int reset_internal_state();

    int get_plugin_config_url(std::string& url);
    int build_signed_query(std::string& query);
    int decode_sign_key(const std::string& encoded, std::string& decoded);
    int make_logid(std::string& logid);

    std::string get_uk();
    std::string get_app_version();
    std::string get_sys_version();
    std::string get_domain() override;
    std::string get_common_query();
    int get_user_agent(std::string& user_agent) override;
    int get_cookies(std::vector<std::string>& cookies) override;
    std::string get_cpu_arch();
    int64_t get_time();

    // The hosts that set_domain registers for DNS pinning, in order.
    static std::vector<std::string> get_pinned_hosts(const std::string& domain);

    // Test seams: the clock of get_time and the random source of the log id
    // (the C library's rand by default).
    void set_time_source(boost::function<int64_t()> now);
    void set_random_source(boost::function<int()> random);

private:
    void build_common_query();

    boost::recursive_mutex mutex_;
    std::string uk_;
    std::string user_cache_dir_;
    std::vector<std::string> cookies_;
    std::string channel_;
    std::string user_agent_;
    std::string devuid_;
    std::string cuid_;
    std::string app_version_;
    std::string sys_version_;
    int32_t client_type_ = 0;
    std::string sign_key_;
    std::string qrts_;
    std::string common_query_;
    int32_t proxy_type_ = 0;
    int32_t proxy_port_ = 0;
    int32_t vip_flag_ = 0;
    int32_t vip_level_ = 0;
    std::string proxy_host_;
    std::string proxy_user_;
    std::string proxy_password_;
    std::string http_root_;
    std::string https_root_;
    int64_t uid_ = 0;
    std::string plugin_system_token_;
    std::string domain_;
    boost::function<int64_t()> time_source_;
    boost::function<int()> random_source_;
};

}  // namespace com::pluginsystem::plugin
