// The user-agent and cookie lines of service requests, from the web URL
// manager's state.
#pragma once

#include <string>
#include <vector>

namespace com::pluginsystem::base {

// Both outputs are replaced; they stay unchanged while the library is not
// initialised.
void get_user_agent_header(std::string& user_agent_line, std::string& cookie_text);
// Appends the cookie lines, joined by COOKIE_SEPARATOR; the login cookie gets
// the default service domain, and a second line for the current domain when
// it differs.
void build_login_cookie_text(const std::vector<std::string>& cookies, std::string& cookie_text);

}  // namespace com::pluginsystem::base
