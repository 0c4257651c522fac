/*
 * Keeps one identity for the whole process and turns it into the user-agent line and cookie text
 * of a request. The identity sits in a slot behind a mutex: setting swaps the pointer, getting
 * copies it, so its methods run outside the lock. The header function takes agent and cookies from
 * it and hands the cookies to the cookie builder, which fetches the identity again for the domain.
 */
#include "base/util_request_header.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "base/assert_line.h"
#include "base/util.h"
#include "service_settings.h"

namespace com::pluginsystem::base {

namespace {

constexpr const char* kSource = "base/util";

struct IdentitySlot {
    boost::mutex mutex;  // guards the identity
    boost::shared_ptr<RequestIdentity> identity;
};

// Never destroyed: a loop may still build a request while the process exits.
IdentitySlot& identity_slot() {
    static IdentitySlot* const slot = new IdentitySlot();
    return *slot;
}

}  // namespace

void set_request_identity(boost::shared_ptr<RequestIdentity> identity) {
    IdentitySlot& slot = identity_slot();
    boost::lock_guard<boost::mutex> lock(slot.mutex);
    // The previous one is released outside the lock.
    identity.swap(slot.identity);
}

boost::shared_ptr<RequestIdentity> get_request_identity() {
    IdentitySlot& slot = identity_slot();
    boost::lock_guard<boost::mutex> lock(slot.mutex);
    // The copy shares ownership, so a caller can go on using this identity after another thread
    // has replaced it.
    return slot.identity;
}

void get_user_agent_header(std::string& user_agent_line, std::string& cookie_text) {
    boost::shared_ptr<RequestIdentity> identity = get_request_identity();
    if (!identity) {
        assert_fail(kSource, __LINE__);
        return;
    }
    std::string user_agent;
    identity->get_user_agent(user_agent);
    user_agent_line = "User-Agent: " + user_agent;
    std::vector<std::string> cookies;
    identity->get_cookies(cookies);
    // The builder appends, so text left from an earlier call has to go first.
    cookie_text.clear();
    build_login_cookie_text(cookies, cookie_text);
}

void build_login_cookie_text(const std::vector<std::string>& cookies, std::string& cookie_text) {
    boost::shared_ptr<RequestIdentity> identity = get_request_identity();
    const std::string current_domain = identity ? identity->get_domain() : std::string();
    for (const std::string& cookie : cookies) {
        std::string piece = cookie;
        // Only a cookie starting with "qrts" and naming no domain is extended. With default domain
        // D and current domain E, "qrts=1" becomes "qrts=1;domain=.D", the separator, then
        // "qrts=1;domain=E". Without an identity the second line is left out.
        if (cookie.find("domain=") == std::string::npos && cookie.compare(0, 4, "qrts") == 0) {
            piece += std::string(";domain=.") + settings::kDefaultDomain;
            if (identity && current_domain != settings::kDefaultDomain)
                piece += COOKIE_SEPARATOR + cookie + ";domain=" + current_domain;
        }
        if (!cookie_text.empty()) cookie_text += COOKIE_SEPARATOR;
        cookie_text += piece;
    }
}

}  // namespace com::pluginsystem::base
