/*
 * Reads cookie lines, decides which cookies a request gets, and keeps response cookies in a
 * bounded jar. read_cookie builds a cookie against a target taken from a URL, and cookie_goes_to
 * tests its expiry, secure flag, domain and path; the header builder and the jar both rely on this
 * pair. The jar keeps raw lines, and append_lines joins the fitting ones into the same text form
 * that cookie_header_value reads. Its maps must change together under its lock, and the current
 * time is passed in by the caller.
 */
#include "base/http_cookie.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <locale>
#include <tuple>
#include <vector>

#include <curl/curl.h>
#include <boost/thread/lock_guard.hpp>

#include "base/http_curl_text.h"
#include "base/text_util.h"
#include "base/util.h"

namespace com::pluginsystem::base::http {

namespace {

// The cast is needed because std::tolower is undefined for a negative char.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// No control character may reach a request header.
bool is_header_safe(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below 0x20;
        // the cast lets UTF-8 text pass. A CR or LF is refused, as it would end the header line.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// The directory of the request path, as a cookie without Path gets it.
std::string default_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return "/";
    // "/a/b/c" gives "/a/b"; "/a" has its last slash at 0 and gives "/".
    const std::string::size_type last = path.rfind('/');
    return last == 0 ? "/" : path.substr(0, last);
}

// The prefix must end at a segment boundary: "/foo" fits "/foo/bar" but not "/foobar". The index
// in the last test is in range, because a matching prefix that is not equal means the request path
// is longer.
bool path_matches(const std::string& request_path, const std::string& cookie_path) {
    if (request_path == cookie_path) return true;
    if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
    return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

// A whole line of a cookie text, split at the separator.
template <class Each>
void for_each_cookie_line(const std::string& text, Each each) {
    const size_t separator_length = std::strlen(COOKIE_SEPARATOR);
    size_t start = 0;
    // An empty text still yields one empty line, and a text that starts with the separator, as
    // append_lines may leave it, yields an empty first line.
    for (;;) {
        const size_t at = text.find(COOKIE_SEPARATOR, start);
        each(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return;
        start = at + separator_length;
    }
}

}  // namespace

// Host and scheme are lower-cased here so that later comparisons can be exact. The IPv6 loopback
// is accepted with and without brackets.
CookieTarget cookie_target(const std::string& url) {
    HttpUrl parts;
    parse_url(url, parts);
    CookieTarget target;
    target.host = lower_ascii(parts.host);
    target.path = parts.path.empty() ? "/" : parts.path;
    target.secure = lower_ascii(parts.scheme) == "https" || target.host == "localhost" || target.host == "127.0.0.1" ||
                    target.host == "::1" || target.host == "[::1]";
    return target;
}

// The output is filled even when the result is false; the jar relies on this to file such a line
// under a domain and an expiry.
bool read_cookie(const std::string& line, const CookieTarget& origin, int64_t now, Cookie& out) {
    const CookieParts parts = split_cookie(line);
    Cookie cookie;
    cookie.name = parts.name;
    cookie.value = parts.value;
    cookie.host_only = parts.domain.empty();
    cookie.domain = cookie.host_only ? origin.host : parts.domain;
    cookie.path = default_path(origin.path);
    // These point into the attributes of parts, which live until the function returns. A repeated
    // attribute overrides the earlier one.
    const std::string* max_age = nullptr;
    const std::string* expires = nullptr;
    for (const std::pair<std::string, std::string>& attribute : parts.attributes) {
        if (attribute.first == "path" && !attribute.second.empty() && attribute.second[0] == '/')
            cookie.path = attribute.second;
        else if (attribute.first == "secure")
            cookie.secure = true;
        else if (attribute.first == "max-age")
            max_age = &attribute.second;
        else if (attribute.first == "expires")
            expires = &attribute.second;
    }
    // Max-Age wins over Expires; either that has passed deletes the cookie.
    int64_t seconds = 0;
    // A Max-Age that does not parse falls through to Expires. Since 0 means a session cookie, a
    // deletion is stored as 1, a time long past. With now at 1000, "60" gives 1060 and "0" gives
    // 1. The cap keeps the sum from overflowing.
    if (max_age && parse_decimal(*max_age, &seconds)) {
        cookie.expires = seconds <= 0 ? 1 : now + std::min<int64_t>(seconds, INT32_MAX);
    } else if (expires) {
        // curl_getdate gives -1 for a date it cannot read, which leaves a session cookie. The
        // lower bound of 1 keeps a date at the epoch from being taken for one.
        const time_t at = curl_getdate(expires->c_str(), nullptr);
        if (at != -1) cookie.expires = std::max<int64_t>(static_cast<int64_t>(at), 1);
    }
    out = cookie;
    return parts.has_value && !cookie.name.empty() && is_header_safe(cookie.name + cookie.value) &&
           cookie.name.find_first_of(" \t") == std::string::npos;
}

// The last second counts as expired: an expiry of 1060 has passed when now is 1060.
bool cookie_expired(const Cookie& cookie, int64_t now) {
    return cookie.expires != 0 && cookie.expires <= now;
}

// A host-only cookie needs the exact host, while one with a Domain goes by the domain match.
bool cookie_goes_to(const Cookie& cookie, const CookieTarget& target, int64_t now) {
    if (cookie_expired(cookie, now) || (cookie.secure && !target.secure)) return false;
    if (cookie.host_only ? cookie.domain != target.host : !cookie_domain_matches(target.host, cookie.domain))
        return false;
    return path_matches(target.path, cookie.path);
}

std::string cookie_header_value(const std::string& cookie_text, const std::string& url, int64_t now) {
    const CookieTarget target = cookie_target(url);
    // The caller's lines set nothing: one without Path is for the whole host.
    CookieTarget origin = target;
    origin.path = "/";
    std::vector<Cookie> chosen;
    // Maps name, domain and path to a position in chosen, so a replacement keeps the place of the
    // line it replaces: a=1, b=2, a=3 gives "a=3; b=2".
    std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
    for_each_cookie_line(cookie_text, [&](const std::string& line) {
        Cookie cookie;
        // Lines that do not go to the target drop out before duplicates are compared, so an
        // expired line does not remove an earlier one.
        if (!read_cookie(line, origin, now, cookie) || !cookie_goes_to(cookie, target, now)) return;
        const auto inserted = index.emplace(std::make_tuple(cookie.name, cookie.domain, cookie.path), chosen.size());
        if (inserted.second)
            chosen.push_back(cookie);
        else
            chosen[inserted.first->second] = cookie;
    });
    std::string value;
    for (const Cookie& cookie : chosen) {
        if (!value.empty()) value += "; ";
        value += cookie.name + "=" + cookie.value;
    }
    return value;
}

// "SID=1; Path=/" gives "sid", and a line that starts with "=" is its own key. Blanks are not
// trimmed.
std::string cookie_jar_name(const std::string& line) {
    const std::string::size_type equals = line.find('=');
    std::string name = equals != std::string::npos && equals > 0 ? line.substr(0, equals) : line;
    const std::locale locale;
    for (char& c : name) c = std::tolower(c, locale);
    return name;
}

CookieJar& CookieJar::process_jar() {
    // Initialization of a local static is thread-safe, so the first calls may come from several
    // threads.
    static CookieJar& jar = *new CookieJar;
    return jar;
}

// The key is the name alone, so a cookie of the same name from another host replaces the earlier
// one. The refusals come before the erase, so a refused line leaves the stored cookie in place.
CookieJar::Stored CookieJar::store(const std::string& line, const std::string& url, int64_t now) {
    const std::string name = cookie_jar_name(line);
    if (name.empty()) return Cookie_Ignored;
    const CookieTarget origin = cookie_target(url);
    // As a browser would: a server sets cookies for its own domain only.
    const std::string domain = split_cookie(line).domain;
    if (!domain.empty() && !cookie_domain_matches(origin.host, domain)) return Cookie_Refused_Domain;
    if (line.size() > kMaxLineSize) return Cookie_Refused_Size;
    Entry entry;
    entry.line = line;
    entry.sendable = read_cookie(line, origin, now, entry.cookie);
    boost::lock_guard<boost::recursive_mutex> lock(_lock);
    const std::map<std::string, Entry>::iterator found = _cookies.find(name);
    // Erasing before the expiry test is what makes an expired line delete its cookie. A replaced
    // cookie also gets a new order and so counts as the newest.
    if (found != _cookies.end()) erase(found);
    if (cookie_expired(entry.cookie, now)) return Cookie_Deleted;
    entry.order = _next_order++;
    // Refers into the local entry, which is copied into the map, not moved, so it remains valid
    // through the evictions below.
    const std::string& cookie_domain = entry.cookie.domain;
    const int64_t expires = entry.cookie.expires;
    _by_order.emplace(entry.order, name);
    std::set<uint64_t>& of_domain = _by_domain[cookie_domain];
    of_domain.insert(entry.order);
    _cookies.emplace(name, entry);
    if (expires != 0 && (_next_expiry == 0 || expires < _next_expiry)) _next_expiry = expires;
    if (of_domain.size() <= kMaxPerDomain && _cookies.size() <= kMaxCookies) return Cookie_Kept;
    // Expired ones make room first; then the oldest of the domain, then the
    // oldest of all. The cookie just set is the newest of both.
    drop_expired(now);
    // drop_expired removes domain sets that become empty, so the set is looked up again.
    const std::map<std::string, std::set<uint64_t>>::iterator domain_orders = _by_domain.find(cookie_domain);
    // With 51 orders one eviction brings the domain back to 50. The set cannot become empty here,
    // so the iterator stays valid.
    while (domain_orders != _by_domain.end() && domain_orders->second.size() > kMaxPerDomain)
        evict_oldest(domain_orders->second);
    while (_cookies.size() > kMaxCookies) erase(_cookies.find(_by_order.begin()->second));
    return Cookie_Kept;
}

// Orders only grow, so the first in the set is the oldest. The set must not be empty; evicting its
// last order destroys the set itself, after which the reference must not be used.
void CookieJar::evict_oldest(const std::set<uint64_t>& orders) {
    erase(_cookies.find(_by_order.at(*orders.begin())));
}

// Expects a valid iterator and the lock held. The entry goes last because its domain and order are
// still read for the other maps. _next_expiry is not adjusted, so it may be too early; that costs
// one extra pass in drop_expired, which computes it anew.
void CookieJar::erase(std::map<std::string, Entry>::iterator found) {
    const std::map<std::string, std::set<uint64_t>>::iterator of_domain = _by_domain.find(found->second.cookie.domain);
    if (of_domain != _by_domain.end()) {
        of_domain->second.erase(found->second.order);
        if (of_domain->second.empty()) _by_domain.erase(of_domain);
    }
    _by_order.erase(found->second.order);
    _cookies.erase(found);
}

void CookieJar::drop_expired(int64_t now) {
    if (_next_expiry == 0 || _next_expiry > now) return;
    _next_expiry = 0;
    for (std::map<std::string, Entry>::iterator it = _cookies.begin(); it != _cookies.end();) {
        // The iterator moves on before the erase, which invalidates only the erased element.
        const std::map<std::string, Entry>::iterator current = it++;
        const int64_t expires = current->second.cookie.expires;
        if (cookie_expired(current->second.cookie, now))
            erase(current);
        else if (expires != 0 && (_next_expiry == 0 || expires < _next_expiry))
            _next_expiry = expires;
    }
}

// The jar tests the path a cookie was set with, while the appended line is the raw one. A line
// without Path is therefore filtered here, since cookie_header_value would take it as valid for
// the whole host.
void CookieJar::append_lines(const std::string& url, int64_t now, std::string& text) {
    const CookieTarget target = cookie_target(url);
    boost::lock_guard<boost::recursive_mutex> lock(_lock);
    drop_expired(now);
    for (const std::pair<const std::string, Entry>& entry : _cookies) {
        if (entry.second.sendable && cookie_goes_to(entry.second.cookie, target, now))
            text += std::string(COOKIE_SEPARATOR) + entry.second.line;
    }
}

// The name is cut and lower-cased like a stored line, so "SID" and "sid=x" find the same entry. No
// time is checked, so an expired cookie not yet dropped is still found.
bool CookieJar::find(const std::string& name, std::string& line) {
    boost::lock_guard<boost::recursive_mutex> lock(_lock);
    const std::map<std::string, Entry>::const_iterator found = _cookies.find(cookie_jar_name(name));
    if (found == _cookies.end()) return false;
    line = found->second.line;
    return true;
}

size_t CookieJar::size() {
    boost::lock_guard<boost::recursive_mutex> lock(_lock);
    return _cookies.size();
}

}  // namespace com::pluginsystem::base::http
