#include "base/util_request_header.h"

#include "base/assert_line.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/weburl/web_url_manager.h"
#include "service_settings.h"

namespace com::pluginsystem::base {

namespace {
constexpr const char* kSource = "base/util";
}

void get_user_agent_header(std::string& user_agent_line, std::string& cookie_text) {
    boost::shared_ptr<plugin::WebUrlManager> manager = get_web_url_manager();
    if (!manager) {
        assert_fail(kSource, __LINE__);
        return;
    }
    std::string user_agent;
    manager->get_user_agent(user_agent);
    user_agent_line = "User-Agent: " + user_agent;
    std::vector<std::string> cookies;
    manager->get_cookies(cookies);
    cookie_text.clear();
    build_login_cookie_text(cookies, cookie_text);
}

void build_login_cookie_text(const std::vector<std::string>& cookies, std::string& cookie_text) {
    boost::shared_ptr<plugin::WebUrlManager> manager = get_web_url_manager();
    const std::string current_domain = manager ? manager->get_domain() : std::string();
    for (const std::string& cookie : cookies) {
        std::string piece = cookie;
        if (cookie.find("domain=") == std::string::npos && cookie.compare(0, 4, "qrts") == 0) {
            piece += std::string(";domain=.") + settings::kDefaultDomain;
            if (manager && current_domain != settings::kDefaultDomain)
                piece += COOKIE_SEPARATOR + cookie + ";domain=" + current_domain;
        }
        if (!cookie_text.empty()) cookie_text += COOKIE_SEPARATOR;
        cookie_text += piece;
    }
}

}  // namespace com::pluginsystem::base
