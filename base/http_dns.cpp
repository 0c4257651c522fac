/*
 * Keeps a table of hosts with addresses learned from an HTTPS resolver and turns them into resolve
 * lines that pin a URL's host. A failed transfer of a listed host triggers a first lookup, and
 * get_resolve_line asks again whenever an entry has aged out. Each lookup marks its entry, runs as
 * a download on the engine and comes back through on_get_domain_ip_complete, which stores the
 * answer or delays the next try and then clears the mark. The table is shared between threads
 * under _mutex, which is released before the engine is called. The object must be owned by a
 * shared_ptr before init, since its callbacks bind shared_from_this.
 */
#include "base/http_dns.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <limits>
#include <vector>

#include <boost/bind/bind.hpp>
#include <curl/curl.h>

#include "base/assert_line.h"
#include "base/http_curl_text.h"
#include "base/http_dns_text.h"
#include "base/text_util.h"
#include "base/http_engine.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/util.h"
#include "base/util_request_header.h"
#include "service_settings.h"

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_dns";

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
// The resolver's answer that asks for a pause of Retry-After seconds.
constexpr int kTooManyRequests = 429;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The failures a poisoned or blocked system resolver causes.
bool activates(int network_code) {
    return network_code == CURLE_COULDNT_RESOLVE_HOST || network_code == CURLE_OPERATION_TIMEDOUT ||
           network_code == CURLE_SSL_CONNECT_ERROR || network_code == CURLE_PEER_FAILED_VERIFICATION;
}

// The host of the HTTPS root, e.g. "www.example.com".
std::string web_host() {
    HttpUrl parts;
    parse_url(settings::kDefaultHttpsRoot, parts);
    return lower(parts.host);
}
}  // namespace

// The engine is held weakly, so each use locks it first and has to handle its absence. The
// resolver host is lowered because get_resolve_line compares it with a lowered host.
HttpDns::HttpDns(boost::weak_ptr<HttpEngine> engine)
    : _engine(std::move(engine)), _resolver_host(lower(settings::kDohResolverHost)) {}

HttpDns::~HttpDns() = default;

int HttpDns::init() {
    set_resolver_addresses(settings::kDohResolverIpv4, settings::kDohResolverIpv6);
    _active = false;
    _suspended_until = 0;
    register_listener();
    add_builtin_domains();
    return PluginSDK_Succeed;
}

// The listener is removed after the mutex is released, as that calls the engine. A lookup that
// completes later finds no entry and stores nothing.
int HttpDns::uninit() {
    {
        Lock lock(_mutex);
        _table.clear();
    }
    unregister_listener();
    _active = false;
    return PluginSDK_Succeed;
}

int HttpDns::register_listener() {
    boost::shared_ptr<HttpEngine> engine = _engine.lock();
    if (!engine) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // The bound shared_ptr keeps this object alive for as long as the engine holds the listener,
    // so the destructor cannot be relied on to unregister it; uninit has to.
    engine->add_listener(kListenerName,
                         boost::bind(&HttpDns::on_transfer_finished, shared_from_this(), boost::placeholders::_1,
                                     boost::placeholders::_2, boost::placeholders::_3));
    return PluginSDK_Succeed;
}

int HttpDns::unregister_listener() {
    boost::shared_ptr<HttpEngine> engine = _engine.lock();
    if (!engine) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    engine->remove_listener(kListenerName);
    return PluginSDK_Succeed;
}

void HttpDns::add_builtin_domains() {
    Lock lock(_mutex);
    for (const std::string& host : {web_host(), std::string(settings::kFurtherServiceHost),
                                    std::string(settings::kRegionalHost1), std::string(settings::kRegionalHost2)}) {
        // An existing entry is left as it is, so a host named twice, or added earlier through
        // add_domain, keeps its addresses and its running request.
        if (!host.empty()) _table.emplace(lower(host), Entry());
    }
}

// Adding a host sends no request. A host already listed gives PluginSDK_Error_State and keeps its
// entry unchanged.
int HttpDns::add_domain(const std::string& host) {
    if (host.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    Lock lock(_mutex);
    // Stored as given; every lookup is by the lower-case name.
    if (!_table.emplace(lower(host), Entry()).second) {
        internal_log(PluginSDKLog_Info, "HttpDns::add_domain[%s] already exist", host.c_str());
        return PluginSDK_Error_State;
    }
    internal_log(PluginSDKLog_Info, "HttpDns::add_domain[%s] success", host.c_str());
    return PluginSDK_Succeed;
}

// The caller holds _mutex. A running request or a back-off blocks the entry, however old its
// addresses are.
bool HttpDns::is_due(const Entry& entry, int64_t now) const {
    if (entry.cookie != -1 || entry.requesting || now < entry.backoff_until) return false;
    // Ticks are milliseconds and the TTL is seconds, widened before the multiplication so that it
    // cannot overflow an int. With an effective TTL of 300 the entry becomes due 300001 ms after
    // its update; kMinTtl is the floor for shorter ones.
    return now - entry.updated > static_cast<int64_t>(std::max(entry.ttl, kMinTtl)) * 1000;
}

PluginSDKCode HttpDns::on_transfer_finished(int /*http_code*/, int network_code, std::string url) {
    // Once active, later failures return here without parsing the URL. Two threads may both get
    // past this test; for the same host, the mark set in request_domain_ip still lets only one
    // request out.
    if (url.empty() || _active.load() || !activates(network_code)) return PluginSDK_Succeed;
    HttpUrl parts;
    parse_url(url, parts);
    const std::string host = lower(parts.host);
    {
        Lock lock(_mutex);
        // A failure of an unlisted host leaves the state inactive, so that a listed host can still
        // trigger the lookup later.
        if (host.empty() || _table.find(host) == _table.end()) return PluginSDK_Succeed;
        _active = true;
    }
    // Outside the mutex: the engine is never called with it held.
    request_domain_ip(host);
    return PluginSDK_Succeed;
}

std::string HttpDns::get_resolver_url(const std::string& host) {
    const int port = settings::doh_resolver_port();
    std::string url = "https://" + _resolver_host;
    if (port != kHttpsPort) url += ":" + std::to_string(port);
    // A host name needs no escaping; anything else in it is escaped so that
    // it cannot add to the query.
    std::string name;
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : host) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
        // An '&', 0x26, becomes "%26".
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 15];
        }
    }
    return url + "/resolve?name=" + name;
}

// Expects the lower-case name, since the table is searched with it as given. PluginSDK_Error_State
// means that no request is wanted now: the resolver asked for a pause, or the entry is not due.
int HttpDns::request_domain_ip(const std::string& host) {
    if (_suspended_until.load() >= platform::get_tick_count()) return PluginSDK_Error_State;
    uint64_t generation = 0;
    {
        Lock lock(_mutex);
        std::map<std::string, Entry>::iterator found = _table.find(host);
        if (found == _table.end()) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        if (!is_due(found->second, platform::get_tick_count())) return PluginSDK_Error_State;
        // Set in the same hold of the mutex as the check, so a second caller finds the entry not
        // due while the request is being started.
        found->second.requesting = true;
        // store_answer can clear the mark while a request still runs, and a newer one may then
        // start. The number lets a completion recognise that the entry has moved on.
        generation = ++found->second.generation;
    }
    int code = PluginSDK_Error_Failed;
    int cookie = -1;
    boost::shared_ptr<HttpEngine> engine = _engine.lock();
    const std::string url = get_resolver_url(host);
    std::string user_agent, unused_cookies;
    get_user_agent_header(user_agent, unused_cookies);
    if (!engine || url.empty() || user_agent.empty()) {
        assert_fail(kSource, __LINE__);
    } else {
        HttpTaskCallbacks callbacks;
        // Host and generation travel with the callback, because the completion may run before the
        // cookie is known here.
        callbacks.on_complete = boost::bind(&HttpDns::on_get_domain_ip_complete, shared_from_this(), host, generation,
                                            boost::placeholders::_1, boost::placeholders::_2, boost::placeholders::_3,
                                            boost::placeholders::_4, boost::placeholders::_5, boost::placeholders::_6);
        code = engine->add_download_to_memory_task(url, std::string(), std::vector<std::string>{user_agent}, callbacks,
                                                   &cookie, kMaxAnswerSize) == 0
                   ? PluginSDK_Succeed
                   : PluginSDK_Error_Failed;
    }
    // The entry is looked up again because it may have been removed while the mutex was free.
    // Writing the cookie after the completion had run would leave it set with nothing to clear it,
    // and is_due would refuse the entry from then on.
    Lock lock(_mutex);
    std::map<std::string, Entry>::iterator found = _table.find(host);
    // A completion that came first has already cleared the mark.
    if (found != _table.end() && found->second.generation == generation && found->second.requesting) {
        // On success the requesting mark stays set next to the cookie until the completion clears
        // both. A request that could not be started drops the mark and counts no failure.
        if (code == PluginSDK_Succeed)
            found->second.cookie = cookie;
        else
            found->second.requesting = false;
    }
    return code;
}

PluginSDKCode HttpDns::on_get_domain_ip_complete(std::string host, uint64_t generation, int cookie,
                                                 HttpTaskResult result, int http_code, int /*network_code*/,
                                                 int local_code, std::string body) {
    internal_log(PluginSDKLog_Detail, "HttpDns::on_get_domain_ip_complete[%s]", loggable_body(body).c_str());
    // Must be called with _mutex held. A completion of an older generation leaves the marks of the
    // newer request alone.
    const auto clear_mark = [&] {
        std::map<std::string, Entry>::iterator found = _table.find(host);
        if (found != _table.end() && found->second.generation == generation) {
            found->second.cookie = -1;
            found->second.requesting = false;
        }
    };
    if (result == HttpTask_Succeed) {
        // Parsed outside the mutex; the answer is stored before the mark
        // goes, under one hold of it: a line asked for in between would find
        // the entry due and send the resolver a second request.
        DohAnswer answer;
        const int parsed = read_answer(body, answer);
        Lock lock(_mutex);
        // An answer that parses but does not store the asked host counts as a failure and is
        // backed off like an unreadable one.
        const bool stored = parsed == PluginSDK_Succeed && store_answer(answer, body, host);
        if (!stored) {
            if (parsed == PluginSDK_Succeed)
                internal_log(PluginSDKLog_Error, "HttpDns::on_get_domain_ip_complete no answer for [%s]", host.c_str());
            back_off(host, generation);
        }
        clear_mark();
        return stored ? PluginSDK_Succeed : PluginSDK_Error_Failed;
    }
    if (local_code == HttpLocal_Body_Too_Large)
        internal_log(PluginSDKLog_Error, "HttpDns::on_get_domain_ip_complete answer over %zu bytes for [%s]",
                     kMaxAnswerSize, host.c_str());
    {
        Lock lock(_mutex);
        // Other results that are not a success clear the mark without a back-off, so the entry may
        // be asked for again as soon as it is due.
        if (result == HttpTask_Failed) back_off(host, generation);
        clear_mark();
    }
    if (result != HttpTask_Failed) return PluginSDK_Error_Failed;
    internal_log(PluginSDKLog_Error, "HttpDns::on_get_domain_ip_complete failed[%s]", loggable_body(body).c_str());
    if (http_code == kTooManyRequests) {
        boost::shared_ptr<HttpEngine> engine = _engine.lock();
        if (!engine) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        std::string retry_after;
        // The transfer is found by its cookie, and the engine is called here with the mutex
        // released.
        engine->get_response_header(cookie, "Retry-After", retry_after);
        int seconds = 0;
        // HTTP also allows a date in Retry-After. Text that is not a number sets no pause, and the
        // back-off of this host is then the only delay.
        if (parse_decimal(retry_after, &seconds)) {
            if (seconds > kMaxSuspendSeconds) {
                internal_log(PluginSDKLog_Error, "HttpDns::on_get_domain_ip_complete Retry-After %d capped at %d",
                             seconds, kMaxSuspendSeconds);
                seconds = kMaxSuspendSeconds;
            }
            // This pause holds for every host, as request_domain_ip checks it before it looks at
            // the table; the back-off above concerns one entry.
            _suspended_until = platform::get_tick_count() + static_cast<int64_t>(seconds) * 1000;
        } else {
            internal_log(PluginSDKLog_Error, "HttpDns::on_get_domain_ip_complete exception[%s]",
                         ("bad lexical cast: Retry-After '" + retry_after + "' is not a 32-bit number").c_str());
        }
    }
    const std::string statistic = "op=google_dns_error@#type=" + std::to_string(http_code);
    internal_log(PluginSDKLog_Detail, "user_statistic::opstat[%s]", statistic.c_str());
    return PluginSDK_Error_Failed;
}

// The caller holds _mutex. The next success resets the count in store_answer.
void HttpDns::back_off(const std::string& host, uint64_t generation) {
    std::map<std::string, Entry>::iterator found = _table.find(host);
    if (found == _table.end() || found->second.generation != generation) return;
    Entry& entry = found->second;
    if (entry.failures < std::numeric_limits<int>::max()) ++entry.failures;
    int64_t wait = kFirstBackoffMs;
    // The first failure waits kFirstBackoffMs, the second twice and the third four times that.
    // Doubling stops once the cap is reached, so a high failure count cannot overflow the wait,
    // and the min below cuts the last overshoot.
    for (int i = 1; i < entry.failures && wait < kMaxBackoffMs; ++i) wait *= 2;
    wait = std::min(wait, kMaxBackoffMs);
    entry.backoff_until = platform::get_tick_count() + wait;
    internal_log(PluginSDKLog_Error, "HttpDns::back_off[%s] %" PRId64 " ms after %d failed answers", host.c_str(), wait,
                 entry.failures);
}

// Touches no member, so it can run without the mutex; the completion relies on that.
int HttpDns::read_answer(const std::string& body, DohAnswer& answer) {
    std::string error;
    if (parse_doh_answer(body, answer, error) == 0) return PluginSDK_Succeed;
    internal_log(PluginSDKLog_Info, "HttpDns::parse_speed_info exception[%s]", error.c_str());
    return PluginSDK_Error_Failed;
}

int HttpDns::parse_httpdns_info(const std::string& body) {
    DohAnswer answer;
    if (read_answer(body, answer) != PluginSDK_Succeed) return PluginSDK_Error_Failed;
    Lock lock(_mutex);
    // With no asked name, each question that is in the table is stored. Success here means that
    // the body could be parsed, even if it named no listed host.
    store_answer(answer, body, std::string());
    return PluginSDK_Succeed;
}

// The caller holds _mutex. The result is true only when the asked host itself was stored, so a
// call with an empty asked name gives false.
bool HttpDns::store_answer(const DohAnswer& answer, const std::string& body, const std::string& asked) {
    bool stored = false;
    for (const std::string& name : answer.questions) {
        if (name.empty()) {
            internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info error domain is empty[%s]",
                         loggable_body(body).c_str());
            continue;
        }
        // An answer speaks for the name it was asked for, whatever else it names.
        if (!asked.empty() && name != asked) {
            internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info question[%s] not asked for [%s], ignored",
                         name.c_str(), asked.c_str());
            continue;
        }
        std::map<std::string, Entry>::iterator found = _table.find(name);
        if (found == _table.end()) {
            internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info error domain not in map[%s]", name.c_str());
            continue;
        }
        Entry& entry = found->second;
        // The new answer replaces the old addresses instead of adding to them. If no record is
        // usable the entry ends up empty but freshly dated, and is not asked for again until its
        // TTL has run out.
        entry.addresses.clear();
        entry.ttl = kDefaultTtl;
        entry.cookie = -1;
        entry.requesting = false;
        entry.updated = platform::get_tick_count();
        entry.failures = 0;
        entry.backoff_until = 0;
        // Set before the records are looked at: an answer without a usable address still counts as
        // stored and causes no back-off.
        stored = stored || name == asked;
        const std::vector<DohRecord> records = addresses_for(answer, name);
        if (records.size() < answer.addresses.size())
            internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info %zu records of other names ignored for [%s]",
                         answer.addresses.size() - records.size(), name.c_str());
        for (const DohRecord& record : records) {
            // A refused record is skipped on its own; the other records of the answer are still
            // used.
            if (!is_usable_pin_address(record.data, settings::kAllowLoopbackPins)) {
                internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info refused address[%s] for [%s]",
                             record.data.c_str(), name.c_str());
                continue;
            }
            int ttl = record.ttl;
            if (ttl > kMaxTtl) {
                internal_log(PluginSDKLog_Error, "HttpDns::parse_httpdns_info ttl %d for [%s] capped at %d", ttl,
                             name.c_str(), kMaxTtl);
                ttl = kMaxTtl;
            }
            entry.addresses.insert(record.data);
            // The entry lives as long as its longest record, and at least kDefaultTtl, the value
            // it started with above. Records of refused addresses do not count.
            entry.ttl = std::max(entry.ttl, ttl);
        }
    }
    return stored;
}

// Gives PluginSDK_Error_State for a host that is not in the table. On failure the line is left as
// the caller passed it.
int HttpDns::get_resolve_line(const std::string& url, std::string& line) {
    if (url.empty()) return PluginSDK_Error_Param;
    HttpUrl parts;
    parse_url(url, parts);
    int port = parts.port;
    // Port 0 stands for a URL without a port; the scheme then decides, and one other than http or
    // https cannot be pinned.
    if (port == 0) {
        if (parts.scheme == "http")
            port = kHttpPort;
        else if (parts.scheme == "https")
            port = kHttpsPort;
        else
            return PluginSDK_Error_Failed;
    }
    if (parts.host.empty()) return PluginSDK_Error_Param;
    const std::string host = lower(parts.host);
    // The resolver's own host is pinned to the configured addresses, so reaching it does not
    // depend on the table that it fills.
    if (host == _resolver_host) {
        Lock lock(_mutex);
        std::string pinned = build_resolve_line(host, port, _resolver_ipv4);
        if (pinned.empty()) return PluginSDK_Error_Failed;
        // libcurl takes several addresses for one host separated by commas, so the IPv6 address
        // joins the same line.
        if (!_resolver_ipv6.empty()) pinned += "," + _resolver_ipv6;
        line = pinned;
        return PluginSDK_Succeed;
    }
    bool due = false;
    {
        Lock lock(_mutex);
        std::map<std::string, Entry>::iterator found = _table.find(host);
        if (found == _table.end()) return PluginSDK_Error_State;
        // The first non-empty address is used and the rest are not tried. With none the line stays
        // untouched and the call still succeeds, so callers should pass an empty line in to tell
        // the difference.
        for (const std::string& address : found->second.addresses) {
            if (address.empty()) continue;
            const std::string pinned = build_resolve_line(host, port, address);
            if (!pinned.empty()) line = pinned;
            break;
        }
        // Decided after the line was built: an aged address is still handed out, and the refresh
        // serves later calls.
        due = is_due(found->second, platform::get_tick_count());
    }
    // Refreshed in the background, outside the mutex.
    if (due) request_domain_ip(host);
    return PluginSDK_Succeed;
}

// Copies the fields in one hold of the mutex, so the caller sees a consistent state and keeps no
// reference into the table.
bool HttpDns::get_entry(const std::string& host, EntryView& out) {
    Lock lock(_mutex);
    std::map<std::string, Entry>::const_iterator found = _table.find(lower(host));
    if (found == _table.end()) return false;
    out.addresses = found->second.addresses;
    out.ttl = found->second.ttl;
    out.cookie = found->second.cookie;
    out.requesting = found->second.requesting;
    out.failures = found->second.failures;
    return true;
}

bool HttpDns::age_entry(const std::string& host, int64_t ms) {
    Lock lock(_mutex);
    std::map<std::string, Entry>::iterator found = _table.find(lower(host));
    if (found == _table.end()) return false;
    // Moving both times back has the effect of ms passing for this entry, for its age and its
    // back-off alike. The pause shared by all hosts is not moved.
    found->second.updated -= ms;
    found->second.backoff_until -= ms;
    return true;
}

void HttpDns::set_resolver_addresses(const std::string& ipv4, const std::string& ipv6) {
    // get_resolve_line reads both addresses under the same mutex, so it sees them change together.
    Lock lock(_mutex);
    _resolver_ipv4 = ipv4;
    _resolver_ipv6 = ipv6;
}

}  // namespace com::pluginsystem::base::http
