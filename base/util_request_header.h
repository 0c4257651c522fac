// The user-agent and cookie lines of service requests, from the identity the
// SDK core installs.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace com::pluginsystem::base {

// Who service requests go out as: the client's user agent, the login
// cookies and the current service domain. Called from the transfer and
// logic loops; an implementation hands out copies.
class RequestIdentity {
public:
    virtual ~RequestIdentity() = default;
    virtual int get_user_agent(std::string& user_agent) = 0;
    virtual int get_cookies(std::vector<std::string>& cookies) = 0;
    virtual std::string get_domain() = 0;
};

// The SDK core installs its identity while it is initialised and resets it
// (empty) at teardown; safe from any thread.
void set_request_identity(boost::shared_ptr<RequestIdentity> identity);
boost::shared_ptr<RequestIdentity> get_request_identity();

// Both outputs are replaced; they stay unchanged while no identity is
// installed.
void get_user_agent_header(std::string& user_agent_line, std::string& cookie_text);
// Appends the cookie lines, joined by COOKIE_SEPARATOR; the login cookie gets
// the default service domain, and a second line for the current domain when
// it differs.
void build_login_cookie_text(const std::vector<std::string>& cookies, std::string& cookie_text);

}  // namespace com::pluginsystem::base
