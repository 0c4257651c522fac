// DNS over HTTPS for the service's own hosts: passive until a transfer to a
// table host fails to resolve, time out or verify, then every transfer to a
// table host is pinned to the address the resolver gave.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/http_curl_define.h"

namespace com::pluginsystem::base::http {

class HttpEngine;
struct DohAnswer;

class HttpDns : private boost::noncopyable, public boost::enable_shared_from_this<HttpDns> {
public:
    static constexpr int kDefaultTtl = 300;
    static constexpr int kMinTtl = 60;
    // A longer time to live, or a longer suspension asked by Retry-After,
    // is cut to these.
    static constexpr int kMaxTtl = 86400;
    static constexpr int kMaxSuspendSeconds = 3600;
    // After a failed or unusable answer a host is not asked for again for
    // this long, doubled after each further one up to the cap; a good
    // answer ends it.
    static constexpr int64_t kFirstBackoffMs = 5 * 1000;
    static constexpr int64_t kMaxBackoffMs = 600 * 1000;
    // A resolver answer is a few hundred bytes; a longer one fails its
    // transfer before anything of it is parsed.
    static constexpr size_t kMaxAnswerSize = 64 * 1024;
    static constexpr const char* kListenerName = "http_dns";

    // The engine that owns it; requests and the listener go through it.
    explicit HttpDns(boost::weak_ptr<HttpEngine> engine);
    virtual ~HttpDns();

    int init();
    int uninit();
    int add_domain(const std::string& host);
    bool is_active() const { return _active.load(); }
    // 0 with the line (unchanged when the host has no address yet), 2 for a
    // host outside the table, 6 no URL or host, 1 unknown scheme without port.
    // Call it with no lock of the engine held: it may start a DNS request.
    int get_resolve_line(const std::string& url, std::string& line);
    PluginSDKCode on_transfer_finished(int http_code, int network_code, std::string url);
    // 0 started, 2 suspended or not due, 1 on failure.
    int request_domain_ip(const std::string& host);
    // Stores the answer for every name it was asked for that the table holds.
    int parse_httpdns_info(const std::string& body);

    // For tests and diagnostics.
    struct EntryView {
        std::set<std::string> addresses;
        int ttl = 0;
        int cookie = -1;
        bool requesting = false;
        int failures = 0;  // failed or unusable answers since the last good one
    };
    bool get_entry(const std::string& host, EntryView& out);
    // Moves the entry's last answer and the end of its backoff back by that
    // many milliseconds, so that a test sees it fall due without waiting out
    // its time to live or its backoff.
    bool age_entry(const std::string& host, int64_t ms);
    // In place of the build settings' fixed addresses.
    void set_resolver_addresses(const std::string& ipv4, const std::string& ipv6);
    int64_t get_suspended_until() const { return _suspended_until.load(); }
    std::string get_resolver_url(const std::string& host);

private:
    struct Entry {
        std::set<std::string> addresses;
        int ttl = 0;
        int cookie = -1;
        int64_t updated = 0;
        // Marked before the engine is called; the generation tells this
        // request's completion from an earlier one.
        bool requesting = false;
        uint64_t generation = 0;
        // Failed or unusable answers in a row, and the tick count before
        // which the host is not asked again.
        int failures = 0;
        int64_t backoff_until = 0;
    };
    typedef boost::lock_guard<boost::recursive_mutex> Lock;

    bool is_due(const Entry& entry, int64_t now) const;
    // 0, or 1 with its line; takes no lock.
    static int read_answer(const std::string& body, DohAnswer& answer);
    // Stores a parsed answer for the names it was asked for, or, given
    // |asked|, for that name alone; true when |asked| was stored. The caller
    // holds the mutex.
    bool store_answer(const DohAnswer& answer, const std::string& body, const std::string& asked);
    // The next request for the host waits; the caller holds the mutex.
    void back_off(const std::string& host, uint64_t generation);
    int register_listener();
    int unregister_listener();
    void add_builtin_domains();
    PluginSDKCode on_get_domain_ip_complete(std::string host, uint64_t generation, int cookie, HttpTaskResult result,
                                            int http_code, int network_code, int local_code, std::string body);

    boost::weak_ptr<HttpEngine> _engine;
    std::string _resolver_host;
    // Guards the table and the resolver's addresses.
    mutable boost::recursive_mutex _mutex;
    std::string _resolver_ipv4;
    std::string _resolver_ipv6;
    std::map<std::string, Entry> _table;
    std::atomic<bool> _active{false};
    std::atomic<int64_t> _suspended_until{0};
};

}  // namespace com::pluginsystem::base::http
