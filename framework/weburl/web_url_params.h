// The login and common-parameter texts read into plain values, with no side
// effects: WebUrlManager applies what they hold, and the readers can be
// driven alone (the JSON fuzz target).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace com::pluginsystem::plugin {

// Each key that is present, in the order the keys are read.
struct CommonParams {
    boost::optional<std::string> channel;
    boost::optional<std::string> user_agent;
    boost::optional<std::string> app_version;
    boost::optional<std::string> sys_version;
    boost::optional<std::string> plugin_system_token;
    boost::optional<std::string> devuid;
    boost::optional<std::string> cuid;
    boost::optional<int32_t> client_type;
    boost::optional<int32_t> proxy_type;
    boost::optional<int32_t> proxy_port;
    boost::optional<std::string> proxy_user;
    boost::optional<std::string> proxy_password;
    boost::optional<std::string> proxy_host;
    boost::optional<int32_t> vip_flag;
    boost::optional<int32_t> vip_level;
};

// Each step of the login that was reached; a step left empty was not.
struct LoginParams {
    boost::optional<std::string> uk;
    boost::optional<int64_t> uid;
    boost::optional<std::string> https_root;
    boost::optional<std::string> http_root;
    boost::optional<std::vector<std::string>> cookies;
    boost::optional<std::string> sign_key;  // as given, still encoded
    boost::optional<std::string> qrts;
    boost::optional<int32_t> vip_flag;
    boost::optional<std::string> user_cache_dir;  // empty text when the key is absent
};

// Both return 0, 6 (a required key is missing) or 7 (not JSON, or a value
// that does not convert). |failed| names the key being read when they
// stopped (empty: the text itself); what was read before stays in the out
// values, for a caller that keeps it.
int read_common_params(const std::string& json, CommonParams& params, std::string& failed);
int read_login_params(const std::string& json, LoginParams& params, std::string& failed);

}  // namespace com::pluginsystem::plugin
