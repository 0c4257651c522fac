// Cookies as a browser keeps them: which request a cookie goes to (domain,
// path, secure, expiry), the Cookie header of one request, and the
// process-wide jar of response cookies with its bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

namespace com::pluginsystem::base::http {

// Where a request goes, as cookies see it.
struct CookieTarget {
    std::string host;  // lower case
    std::string path;  // the URL's path, "/" when it has none
    // https, or a loopback host (as libcurl counts secure origins).
    bool secure = false;
};
CookieTarget cookie_target(const std::string& url);

// One cookie line read against the request that set it (or, for a line the
// caller gives, the request it goes with).
struct Cookie {
    std::string name;
    std::string value;
    // The Domain attribute, or the origin host for a host-only cookie.
    std::string domain;
    bool host_only = true;
    std::string path;
    bool secure = false;
    // Seconds since the epoch; 0 for a session cookie.
    int64_t expires = 0;
};
// False for a line that names no cookie (no "name=value").
bool read_cookie(const std::string& line, const CookieTarget& origin, int64_t now, Cookie& out);
// Whether the line deletes its cookie rather than sets it: Max-Age zero or
// less, or an Expires date that has passed.
bool cookie_expired(const Cookie& cookie, int64_t now);
bool cookie_goes_to(const Cookie& cookie, const CookieTarget& target, int64_t now);

// The value of the Cookie header of a request: each line of the cookie text
// (lines joined by COOKIE_SEPARATOR) that goes to the target, a line without
// Domain as the target's own; a later line replaces an earlier one of the
// same name, domain and path. Empty when none goes.
std::string cookie_header_value(const std::string& cookie_text, const std::string& url, int64_t now);

// The response cookies of the process by lower-case name (a later line of a
// name replaces the earlier), bounded as browsers bound theirs: at most 50
// per domain and 3000 in all, the oldest out first, none over 4096 bytes.
class CookieJar {
public:
    static constexpr size_t kMaxPerDomain = 50;
    static constexpr size_t kMaxCookies = 3000;
    static constexpr size_t kMaxLineSize = 4096;

    enum Stored {
        Cookie_Kept,
        Cookie_Deleted,  // an expired line: its name is gone from the jar
        Cookie_Ignored,  // no name
        Cookie_Refused_Domain,
        Cookie_Refused_Size,
    };

    // The jar of the process; never destroyed, so that a transfer still
    // running while the process exits finds it.
    static CookieJar& process_jar();

    Stored store(const std::string& line, const std::string& url, int64_t now);
    // Appends COOKIE_SEPARATOR and the line of every cookie that goes to the
    // URL, in ascending name order.
    void append_lines(const std::string& url, int64_t now, std::string& text);
    bool find(const std::string& name, std::string& line);
    size_t size();

private:
    struct Entry {
        std::string line;
        Cookie cookie;
        // Kept by its name (a line without "name=value" too), sent only
        // when it is a cookie.
        bool sendable = false;
        uint64_t order = 0;
    };
    void erase(std::map<std::string, Entry>::iterator found);
    void drop_expired(int64_t now);
    void evict_oldest(const std::set<uint64_t>& orders);

    boost::recursive_mutex _lock;
    std::map<std::string, Entry> _cookies;
    // Order of setting -> name, over all and per domain: the oldest go first.
    std::map<uint64_t, std::string> _by_order;
    std::map<std::string, std::set<uint64_t>> _by_domain;
    uint64_t _next_order = 1;
    // The earliest expiry in the jar (0: none), so that a store passes over
    // the jar for expired cookies only when one is due.
    int64_t _next_expiry = 0;
};

// The jar's key of a line: the part before its first "=" (the whole line
// when there is none at index 1 or later), lower-cased with the global
// locale.
std::string cookie_jar_name(const std::string& line);

}  // namespace com::pluginsystem::base::http
