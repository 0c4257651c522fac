// DNS over HTTPS: activation, the JSON answer, resolve lines, the 429
// suspension, the whole road with no system resolver involved, and a lock
// stress of the engine with pinning on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/make_shared.hpp>

#include "base/http_dns.h"
#include "base/http_dns_text.h"
#include "base/platform_api_linux.h"
#include "service_settings.h"
#include "tests/http/support/sdk_http_fixture.h"
#include "tests/support/process_holdings.h"

namespace qmd_test::http {
namespace {

namespace settings = com::pluginsystem::settings;

// glibc refuses a 64-letter label before it asks any server; the test
// certificate names this host, so only a pinned transfer verifies.
const std::string kLongHost = std::string(64, 'a') + ".loopback.test";

using DnsTest = EngineHttpTest;

size_t resolver_requests(const TestHttpServer& server) {
    size_t count = 0;
    for (const RecordedRequest& request : server.requests()) count += request.target.rfind("/resolve?name=", 0) == 0;
    return count;
}

// Holds the resolver's replies until it is opened.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kHangGuard, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Whether an IPv6 socket reaches the IPv4 loopback listener through the
// IPv4-mapped address (not where IPv6 is switched off).
bool mapped_ipv6_reaches(uint16_t port) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    const bool reached = inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr) == 1 &&
                         connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return reached;
}

boost::shared_ptr<qh::HttpDns> detached_dns() {
    boost::shared_ptr<qh::HttpDns> dns = boost::make_shared<qh::HttpDns>(boost::weak_ptr<qh::HttpEngine>());
    dns->init();
    return dns;
}

// What the table host svc.example.test pins to, and its time to live,
// after a fresh table read the answer.
struct Pinned {
    int code = -1;
    std::string line;
    int ttl = -1;
};
Pinned pinned_after(const std::string& body) {
    boost::shared_ptr<qh::HttpDns> dns = detached_dns();
    Pinned pinned;
    EXPECT_EQ(0, dns->add_domain("svc.example.test"));
    pinned.code = dns->parse_httpdns_info(body);
    EXPECT_EQ(0, dns->get_resolve_line("https://svc.example.test/x", pinned.line));
    qh::HttpDns::EntryView entry;
    EXPECT_TRUE(dns->get_entry("svc.example.test", entry));
    pinned.ttl = entry.ttl;
    return pinned;
}

TEST(HttpDnsTest, OnlyResolutionTimeoutAndTlsFailuresOfTableHostsActivate) {
    struct Case {
        int network_code;
        const char* url;
        bool active;
    };
    const Case cases[] = {
        {6, "https://svc.example.test/a", true},       {28, "https://svc.example.test/a", true},
        {35, "https://SVC.example.test:8443/a", true}, {60, "http://svc.example.test/a", true},
        {7, "https://svc.example.test/a", false},      {0, "https://svc.example.test/a", false},
        {6, "https://other.example.test/a", false},    {6, "", false},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<qh::HttpDns> dns = detached_dns();
        ASSERT_EQ(0, dns->add_domain("svc.example.test"));
        dns->on_transfer_finished(0, c.network_code, c.url);
        EXPECT_EQ(c.active, dns->is_active()) << c.network_code << " " << c.url;
    }
}

TEST(HttpDnsTest, AnswersPinTheFirstAddressAndNeverMoreThanAnAddress) {
    struct Case {
        const char* body;
        int code;
        const char* pinned;  // resolve line of https://svc.example.test/, "" none
        int ttl;
    };
    const Case cases[] = {
        {R"({"Question":[{"name":"svc.example.test."}],"Answer":[{"type":5,"TTL":30,"data":"x.test."},)"
         R"({"type":1,"TTL":30,"data":"10.0.0.9"},{"type":1,"TTL":900,"data":"10.0.0.10"}]})",
         0, "svc.example.test:443:10.0.0.10", 900},
        {R"({"Question":[{"name":"svc.example.test."}],"Answer":[{"type":1,"TTL":5,"data":"10.1.1.1"}]})", 0,
         "svc.example.test:443:10.1.1.1", 300},
        // Not an IPv4 literal: nothing may ride into the line.
        {R"({"Question":[{"name":"svc.example.test."}],"Answer":[{"type":1,"TTL":5,"data":"1.2.3.4,5.6.7.8"},)"
         R"({"type":1,"TTL":5,"data":"1.2.3.4:80:9.9.9.9"},{"type":1,"TTL":5,"data":"::1"},)"
         R"({"type":1,"TTL":5,"data":" 1.2.3.4"},{"type":1,"TTL":0,"data":"1.1.1.1"}]})",
         0, "", 300},
        // Without the trailing dot the last letter goes and the name is unknown.
        {R"({"Question":[{"name":"svc.example.test"}],"Answer":[{"type":1,"TTL":5,"data":"10.2.2.2"}]})", 0, "", 0},
        {R"({"Question":[{"name":"svc.example.test."}]})", 1, "", 0},
        {R"({"Question":[{"name":"svc.example.test."}],"Answer":[{"type":"A","TTL":5,"data":"1.1.1.1"}]})", 1, "", 0},
        {"not json", 1, "", 0},
    };
    for (const Case& c : cases) {
        const Pinned pinned = pinned_after(c.body);
        EXPECT_EQ(c.code, pinned.code) << c.body;
        EXPECT_EQ(c.pinned, pinned.line) << c.body;
        EXPECT_EQ(c.ttl, pinned.ttl) << c.body;
    }
    std::string deep = R"({"Question":)" + std::string(200, '[') + std::string(200, ']') + "}";
    boost::shared_ptr<qh::HttpDns> dns = detached_dns();
    EXPECT_EQ(1, dns->parse_httpdns_info(deep));
}

// An answer may not pin a host where no service can be, nor for ever: the
// unspecified, broadcast and multicast addresses are refused (loopback too,
// unless the build allows it, as the tests' settings do), and a time to
// live over a day is cut to one; each with its line.
TEST_F(DnsTest, UnusableAddressesAreRefusedAndTheTtlIsCutToADay) {
    struct Case {
        const char* address;
        int ttl;
        const char* pinned;
        int stored_ttl;
        const char* line;
    };
    const Case cases[] = {
        {"0.0.0.0", 600, "", 300, "refused address[0.0.0.0] for [svc.example.test]"},
        {"255.255.255.255", 600, "", 300, "refused address[255.255.255.255] for [svc.example.test]"},
        {"224.0.0.1", 600, "", 300, "refused address[224.0.0.1] for [svc.example.test]"},
        {"127.0.0.1", 600, "svc.example.test:443:127.0.0.1", 600, nullptr},
        {"10.0.0.1", 86400, "svc.example.test:443:10.0.0.1", 86400, nullptr},
        {"10.0.0.1", 2147483647, "svc.example.test:443:10.0.0.1", 86400,
         "ttl 2147483647 for [svc.example.test] capped at 86400"},
    };
    ASSERT_TRUE(settings::kAllowLoopbackPins);
    for (const Case& c : cases) {
        Captured::get().clear();
        const Pinned pinned = pinned_after(doh_answer({"svc.example.test"}, c.address, c.ttl));
        EXPECT_EQ(0, pinned.code) << c.address;
        EXPECT_EQ(c.pinned, pinned.line) << c.address;
        EXPECT_EQ(c.stored_ttl, pinned.ttl) << c.address;
        if (c.line) {
            EXPECT_TRUE(Captured::get().wait_for_log(std::string("HttpDns::parse_httpdns_info ") + c.line));
        }
        EXPECT_EQ(c.line ? 1u : 0u, lines_with("HttpDns::parse_httpdns_info ").size()) << c.address;
    }
}

TEST(HttpDnsTest, ResolveLinesByUrl) {
    boost::shared_ptr<qh::HttpDns> dns = detached_dns();
    ASSERT_EQ(0, dns->add_domain("Svc.Example.Test"));
    EXPECT_EQ(2, dns->add_domain("svc.example.test"));
    EXPECT_EQ(6, dns->add_domain(""));
    ASSERT_EQ(0,
              dns->parse_httpdns_info(
                  R"({"Question":[{"name":"svc.example.test."}],"Answer":[{"type":1,"TTL":60,"data":"10.0.0.1"}]})"));
    struct Case {
        std::string url;
        int code;
        std::string line;
    };
    const std::string resolver = std::string(settings::kDohResolverHost) + ":8443:" + settings::kDohResolverIpv4;
    const Case cases[] = {
        {"https://svc.example.test/a", 0, "svc.example.test:443:10.0.0.1"},
        {"http://SVC.example.test/a", 0, "svc.example.test:80:10.0.0.1"},
        {"https://svc.example.test:8443/a", 0, "svc.example.test:8443:10.0.0.1"},
        {"ftp://svc.example.test/a", 1, ""},
        {"https://unknown.example.test/a", 2, ""},
        {"", 6, ""},
        {"https:///a", 6, ""},
        {std::string("https://") + settings::kDohResolverHost + ":8443/resolve?name=x", 0, resolver},
    };
    for (const Case& c : cases) {
        std::string line;
        EXPECT_EQ(c.code, dns->get_resolve_line(c.url, line)) << c.url;
        EXPECT_EQ(c.line, line) << c.url;
    }
}

TEST(HttpDnsTextTest, ResolveLines) {
    EXPECT_EQ("", qh::build_resolve_line("a,b", 443, "1.2.3.4"));
    EXPECT_EQ("", qh::build_resolve_line("a", 0, "1.2.3.4"));
    EXPECT_EQ("a:1:1.2.3.4", qh::build_resolve_line("a", 1, "1.2.3.4"));
    EXPECT_EQ("", qh::build_resolve_line("a", 1, "1.2.3.4,5.6.7.8"));
    EXPECT_EQ("", qh::build_resolve_line("a", 1, "::1"));
    EXPECT_EQ("", qh::build_resolve_line("a", 1, ""));
    EXPECT_EQ("", qh::build_resolve_line("a", 1, std::string("1.2.3.4\0:,5", 11)));
    EXPECT_FALSE(qh::is_ipv4_literal(std::string("1.2.3.4\0", 8)));
}

TEST(HttpDnsTextTest, UsablePinAddresses) {
    struct Case {
        const char* address;
        bool usable;
        bool with_loopback;
    };
    const Case cases[] = {
        {"10.1.2.3", true, true},          {"223.255.255.255", true, true},   {"127.0.0.1", false, true},
        {"127.255.0.9", false, true},      {"0.0.0.0", false, false},         {"0.1.2.3", false, false},
        {"224.0.0.1", false, false},       {"239.255.255.250", false, false}, {"240.0.0.1", false, false},
        {"255.255.255.255", false, false}, {"1.2.3.4,5.6.7.8", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.usable, qh::is_usable_pin_address(c.address, false)) << c.address;
        EXPECT_EQ(c.with_loopback, qh::is_usable_pin_address(c.address, true)) << c.address;
    }
}

// Only type-1 answers with a live TTL and a plain IPv4 literal are kept; a
// zero byte escaped in the JSON must not carry text past the address.
TEST(HttpDnsTextTest, AnswerKeepsOnlyPlainIpv4Records) {
    struct Case {
        const char* record;
        bool kept;
    };
    const Case cases[] = {
        {R"({"type":1,"TTL":60,"data":"1.2.3.4"})", true},
        {R"({"type":1,"TTL":60,"data":"1.2.3.4\u0000,5.6.7.8"})", false},
        {R"({"type":1,"TTL":60,"data":"1.2.3.4\u0000"})", false},
        {R"({"type":1,"TTL":60,"data":"1.2.3.4,5.6.7.8"})", false},
        {R"({"type":28,"TTL":60,"data":"::1"})", false},
        {R"({"type":1,"TTL":0,"data":"1.2.3.4"})", false},
    };
    for (const Case& c : cases) {
        const std::string body = std::string(R"({"Question":[{"name":"a.test."}],"Answer":[)") + c.record + "]}";
        qh::DohAnswer answer;
        std::string error;
        ASSERT_EQ(0, qh::parse_doh_answer(body, answer, error)) << c.record << " " << error;
        ASSERT_EQ(c.kept ? 1u : 0u, answer.addresses.size()) << c.record;
        if (c.kept) {
            EXPECT_EQ("a.test:443:1.2.3.4", qh::build_resolve_line(answer.questions[0], 443, answer.addresses[0].data));
        }
    }
}

TEST_F(DnsTest, UnresolvableServiceHostIsPinnedThroughTheResolverAndVerifies) {
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer server(tls);
    settings::set_doh_resolver_port(server.port());
    identity_->set_user_agent("agent/2");
    set_doh_answers({{kLongHost, {"127.0.0.1"}}});
    ASSERT_EQ(0, engine_->add_domain(kLongHost));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    ASSERT_TRUE(dns);
    EXPECT_FALSE(dns->is_active());
    const std::string url = "https://" + kLongHost + ":" + std::to_string(server.port()) + "/bytes/64";
    const Done first = recorder_.wait(download(*engine_, url));
    EXPECT_EQ(6, first.network_code);
    EXPECT_TRUE(dns->is_active());
    qh::HttpDns::EntryView entry;
    ASSERT_TRUE(wait_until([&] { return dns->get_entry(kLongHost, entry) && !entry.addresses.empty(); }))
        << testing::PrintToString(lines_with("HttpDns"));
    const Done second = recorder_.wait(download(*engine_, url));
    EXPECT_EQ(qh::HttpTask_Succeed, second.result) << "network " << second.network_code;
    EXPECT_EQ(pattern_bytes(64), second.body);
    size_t asked = 0;
    for (const RecordedRequest& request : server.requests()) {
        if (request.target.rfind("/resolve?name=", 0) == 0) {
            ++asked;
            EXPECT_EQ("/resolve?name=" + kLongHost, request.target);
            EXPECT_EQ("agent/2", request.header("User-Agent"));
            EXPECT_EQ("localhost:" + std::to_string(server.port()), request.header("Host"));
        }
    }
    EXPECT_EQ(1u, asked);
    set_doh_answers({});
}

// Retry-After in seconds, as the resolver sends it, and the suspension kept:
// never more than an hour.
struct RetryAfter {
    const char* header;
    int seconds;
};

class DnsRetryAfterTest : public DnsTest, public testing::WithParamInterface<RetryAfter> {};

TEST_P(DnsRetryAfterTest, TooManyRequestsSuspendsTheResolverForRetryAfter) {
    const RetryAfter asked = GetParam();
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer server(tls);
    server.set_handler([asked](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target.rfind("/resolve?name=", 0) == 0) {
            reply.status = 429;
            reply.headers.emplace_back("Retry-After", asked.header);
        }
        reply.body = "{}";
        return reply;
    });
    settings::set_doh_resolver_port(server.port());
    ASSERT_EQ(0, engine_->add_domain(kLongHost));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    const int64_t before = qb::platform::get_tick_count();
    const std::string url = "https://" + kLongHost + ":" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(6, recorder_.wait(download(*engine_, url)).network_code);
    ASSERT_TRUE(wait_until([&] { return dns->get_suspended_until() != 0; }));
    const int64_t ms = static_cast<int64_t>(asked.seconds) * 1000;
    EXPECT_GE(dns->get_suspended_until(), before + ms);
    EXPECT_LE(dns->get_suspended_until(), qb::platform::get_tick_count() + ms);
    EXPECT_EQ(2, dns->request_domain_ip(kLongHost));
    EXPECT_TRUE(Captured::get().wait_for_log("user_statistic::opstat[op=google_dns_error@#type=429]"));
    EXPECT_EQ(
        std::to_string(asked.seconds) == asked.header ? 0u : 1u,
        lines_with(std::string("HttpDns::on_get_domain_ip_complete Retry-After ") + asked.header + " capped at 3600")
            .size());
}

INSTANTIATE_TEST_SUITE_P(Seconds, DnsRetryAfterTest,
                         testing::Values(RetryAfter{"120", 120}, RetryAfter{"3600", 3600},
                                         RetryAfter{"2147483647", qh::HttpDns::kMaxSuspendSeconds}));

// The answer with a member nobody reads, a flat array of zeros, grown to
// about the given size.
std::string padded_answer(const std::string& host, const std::string& address, size_t size) {
    std::string answer = doh_answer({host}, address, 600);
    answer.pop_back();
    answer += R"(,"pad":[0)";
    while (answer.size() + 3 < size) answer += ",0";
    return answer + "]}";
}

// A resolver answer is read only within its cap: a valid one of 6 MB fails
// its transfer with the local code and its line before any parse, pins
// nothing and costs no tree; one just under the cap pins.
TEST_F(DnsTest, AnAnswerOverItsCapFailsBeforeAnyParse) {
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer server(tls);
    const std::map<std::string, std::string> bodies = {
        {"/resolve?name=over.cap.test", padded_answer("over.cap.test", "10.0.0.7", 6 * 1000 * 1000)},
        {"/resolve?name=under.cap.test", padded_answer("under.cap.test", "10.0.0.8", qh::HttpDns::kMaxAnswerSize)},
    };
    ASSERT_LE(bodies.at("/resolve?name=under.cap.test").size(), qh::HttpDns::kMaxAnswerSize);
    server.set_handler([bodies](const RecordedRequest& request) {
        ScriptedReply reply;
        const auto found = bodies.find(request.target);
        if (found != bodies.end()) reply.body = found->second;
        return reply;
    });
    settings::set_doh_resolver_port(server.port());
    identity_->set_user_agent("agent/5");
    boost::shared_ptr<qh::HttpDns> dns = pin_hosts({"first.cap.test"}, "10.0.0.6");
    ASSERT_TRUE(dns && dns->is_active());
    struct Case {
        const char* host;
        std::set<std::string> addresses;
    };
    const Case cases[] = {{"over.cap.test", {}}, {"under.cap.test", {"10.0.0.8"}}};
    const long growth = peak_growth_kib([&] {
        for (const Case& c : cases) {
            ASSERT_EQ(0, engine_->add_domain(c.host));
            ASSERT_EQ(0, dns->request_domain_ip(c.host)) << c.host;
            qh::HttpDns::EntryView entry;
            ASSERT_TRUE(wait_until([&] { return dns->get_entry(c.host, entry) && !entry.requesting; })) << c.host;
            EXPECT_EQ(c.addresses, entry.addresses) << c.host;
        }
    });
    if (kRssIsTheProgramsOwn) {
        EXPECT_LT(growth, 100 * 1024) << "KiB of peak growth";
    }
    EXPECT_TRUE(
        Captured::get().wait_for_log("HttpDns::on_get_domain_ip_complete answer over 65536 bytes for [over.cap.test]"));
    EXPECT_TRUE(lines_with("answer over 65536 bytes for [under.cap.test]").empty());
    EXPECT_FALSE(lines_with("memory body over 65536 bytes").empty());
}

// Names the system resolver refuses (a label over 63 letters) reach their
// servers only through their pins. Two such hosts submitted at the same time
// from two threads: each transfer must carry its own host's pin.
TEST_F(DnsTest, TwoPinnedHostsSubmittedTogetherEachKeepTheirOwnPin) {
    TestHttpServer servers[2];
    const std::string hosts[] = {std::string(64, 'a') + ".one.test", std::string(64, 'b') + ".two.test"};
    for (const std::string& host : hosts) ASSERT_EQ(0, engine_->add_domain(host));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    ASSERT_EQ(0, dns->parse_httpdns_info(doh_answer({hosts[0], hosts[1]}, "127.0.0.1", 600)));
    // Both were answered just now: the activation asks the resolver nothing.
    dns->on_transfer_finished(0, 6, "http://" + hosts[0] + "/");
    ASSERT_TRUE(dns->is_active());
    const int kEach = 20;
    std::vector<int> cookies[2];
    std::atomic<bool> go{false};
    std::vector<std::thread> submitters;
    for (int i = 0; i < 2; ++i) {
        submitters.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            const std::string url =
                "http://" + hosts[i] + ":" + std::to_string(servers[i].port()) + "/bytes/" + std::to_string(10 + i);
            for (int k = 0; k < kEach; ++k) cookies[i].push_back(download(*engine_, url));
        });
    }
    go = true;
    for (std::thread& submitter : submitters) submitter.join();
    for (int i = 0; i < 2; ++i) {
        for (const int cookie : cookies[i]) {
            const Done done = recorder_.wait(cookie);
            EXPECT_EQ(qh::HttpTask_Succeed, done.result) << hosts[i] << ": network " << done.network_code;
            EXPECT_EQ(pattern_bytes(10 + i), done.body) << hosts[i];
        }
        const std::vector<RecordedRequest> requests = servers[i].requests();
        EXPECT_EQ(static_cast<size_t>(kEach), requests.size()) << hosts[i];
        for (const RecordedRequest& request : requests)
            EXPECT_EQ(hosts[i] + ":" + std::to_string(servers[i].port()), request.header("Host"));
    }
}

// An entry whose time to live has run out still pins with the address it
// has, while one request in the background asks the resolver again; its
// answer then takes the place of the old address.
TEST_F(DnsTest, ADueEntryKeepsItsLineWhileTheResolverIsAskedAgainInTheBackground) {
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer server(tls);
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    server.set_handler([gate](const RecordedRequest& request) {
        if (request.target.rfind("/resolve?name=", 0) == 0) gate->wait();
        return builtin_reply(request);
    });
    // Opened before the server goes, however the test ends.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    settings::set_doh_resolver_port(server.port());
    identity_->set_user_agent("agent/3");
    ASSERT_EQ(0, engine_->add_domain(kLongHost));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    ASSERT_EQ(0, dns->parse_httpdns_info(doh_answer({kLongHost}, "127.0.0.1", 600)));
    const std::string port = std::to_string(server.port());
    const std::string url = "https://" + kLongHost + ":" + port + "/bytes/32";
    dns->on_transfer_finished(0, 60, url);
    ASSERT_TRUE(dns->is_active());
    set_doh_answers({{kLongHost, {"127.0.0.2"}}});
    const std::string stale = kLongHost + ":" + port + ":127.0.0.1";
    std::string line;
    ASSERT_EQ(0, dns->get_resolve_line(url, line));
    EXPECT_EQ(stale, line);
    qh::HttpDns::EntryView entry;
    ASSERT_TRUE(dns->get_entry(kLongHost, entry));
    EXPECT_EQ(600, entry.ttl);
    EXPECT_FALSE(entry.requesting) << "not due within its time to live";

    ASSERT_TRUE(dns->age_entry(kLongHost, 601 * 1000));
    line.clear();
    ASSERT_EQ(0, dns->get_resolve_line(url, line));
    EXPECT_EQ(stale, line) << "the old address pins while the new one is asked for";
    ASSERT_TRUE(dns->get_entry(kLongHost, entry));
    EXPECT_TRUE(entry.requesting);
    ASSERT_TRUE(wait_until([&] { return resolver_requests(server) == 1; }));
    // Meanwhile a transfer goes by the old pin and asks nothing more.
    const Done during = recorder_.wait(download(*engine_, url));
    EXPECT_EQ(qh::HttpTask_Succeed, during.result) << "network " << during.network_code;
    EXPECT_EQ(pattern_bytes(32), during.body);
    line.clear();
    ASSERT_EQ(0, dns->get_resolve_line(url, line));
    EXPECT_EQ(stale, line);

    // Lines asked for without a pause while the answer comes in: none of
    // them may find the entry due again before the new address is stored.
    gate->open();
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    bool refreshed = false;
    while (!refreshed && std::chrono::steady_clock::now() < deadline) {
        line.clear();
        ASSERT_EQ(0, dns->get_resolve_line(url, line));
        refreshed = dns->get_entry(kLongHost, entry) && !entry.requesting &&
                    entry.addresses == std::set<std::string>{"127.0.0.2"};
    }
    ASSERT_TRUE(refreshed);
    line.clear();
    ASSERT_EQ(0, dns->get_resolve_line(url, line));
    EXPECT_EQ(kLongHost + ":" + port + ":127.0.0.2", line);
    EXPECT_EQ(1u, resolver_requests(server)) << "one request for the due entry";
    set_doh_answers({});
}

// The resolver is reached at its fixed addresses whatever its name would
// resolve to: the pin line holds the IPv4 address and, after a comma, the
// IPv6 one, and a transfer may take either. Answers with IPv6 addresses are
// refused by design (HttpDnsTextTest.AnswerKeepsOnlyPlainIpv4Records).
// Each row has a server of its own, so that no kept connection stands in
// for the pin.
TEST_F(DnsTest, TheResolverIsReachedThroughEitherAddressOfItsPinLine) {
    struct Case {
        const char* ipv4;
        const char* ipv6;
        bool reached;
        const char* what;
    };
    const Case cases[] = {
        {"127.0.0.1", "", true, "the IPv4 address"},
        // Nothing listens there: the pin alone decides where the name goes.
        {"127.0.0.9", "", false, "an IPv4 address without a server"},
        // The IPv4-mapped form reaches the IPv4 listener through an IPv6 socket.
        {"127.0.0.9", "::ffff:127.0.0.1", true, "the IPv6 address after the comma"},
    };
    identity_->set_user_agent("agent/4");
    boost::shared_ptr<qh::HttpDns> dns = pin_hosts({"first.pin.test"});
    ASSERT_TRUE(dns && dns->is_active());
    int row = 0;
    for (const Case& c : cases) {
        ServerOptions tls;
        tls.tls = true;
        TestHttpServer server(tls);
        if (*c.ipv6 && !mapped_ipv6_reaches(server.port())) GTEST_SKIP() << "no IPv6 socket reaches ::ffff:127.0.0.1";
        settings::set_doh_resolver_port(server.port());
        dns->set_resolver_addresses(c.ipv4, c.ipv6);
        const std::string host = "row" + std::to_string(++row) + ".pin.test";
        set_doh_answers({{host, {"127.0.0.1"}}});
        ASSERT_EQ(0, engine_->add_domain(host));
        std::string line;
        ASSERT_EQ(0, dns->get_resolve_line(dns->get_resolver_url(host), line));
        EXPECT_EQ(std::string(settings::kDohResolverHost) + ":" + std::to_string(server.port()) + ":" + c.ipv4 +
                      (*c.ipv6 ? std::string(",") + c.ipv6 : std::string()),
                  line)
            << c.what;
        ASSERT_EQ(0, dns->request_domain_ip(host)) << c.what;
        qh::HttpDns::EntryView entry;
        ASSERT_TRUE(wait_until([&] { return dns->get_entry(host, entry) && !entry.requesting; })) << c.what;
        EXPECT_EQ(c.reached, !entry.addresses.empty()) << c.what;
        EXPECT_EQ(c.reached ? 1u : 0u, resolver_requests(server)) << c.what;
    }
    set_doh_answers({});
}

// Client threads, the transfer loop (completions that submit again) and the
// DNS completions all meet the engine's and the table's locks; a watchdog
// turns a deadlock into a failure, and tsan sees any inversion.
TEST_F(DnsTest, LockOrderStressWithPinningOn) {
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer server(tls);
    settings::set_doh_resolver_port(server.port());
    set_doh_answers({{"127.0.0.1", {"127.0.0.1"}}, {"localhost", {"127.0.0.1"}}});
    // The loopback web host is a built-in entry already.
    EXPECT_NE(6, engine_->add_domain("127.0.0.1"));
    EXPECT_NE(6, engine_->add_domain("localhost"));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    dns->on_transfer_finished(0, 28, "https://127.0.0.1/");
    ASSERT_TRUE(dns->is_active());
    std::atomic<int> finished{0};
    std::atomic<int> resubmitted{0};
    const std::string port = std::to_string(server.port());
    qh::HttpTaskCallbacks again;
    again.on_complete = [&](int, qh::HttpTaskResult, int, int, int, std::string) {
        ++finished;
        return PluginSDK_Succeed;
    };
    qh::HttpTaskCallbacks first;
    first.on_complete = [&](int, qh::HttpTaskResult, int, int, int, std::string) {
        int cookie = -1;
        // From the transfer loop, as a completion that starts a new request.
        if (engine_->add_download_to_memory_task("https://localhost:" + port + "/bytes/8", "", {}, again, &cookie) == 0)
            ++resubmitted;
        ++finished;
        return PluginSDK_Succeed;
    };
    const int kThreads = 4, kEach = 25;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int cookie = -1;
                const std::string host = (i + t) % 2 ? "127.0.0.1" : "localhost";
                engine_->add_download_to_memory_task("https://" + host + ":" + port + "/bytes/16", "", {}, first,
                                                     &cookie);
                std::string line;
                dns->get_resolve_line("https://" + host + ":" + port + "/", line);
                if (i % 5 == 0) dns->request_domain_ip(host);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(wait_until([&] { return finished.load() == kThreads * kEach + resubmitted.load(); }))
        << finished.load() << " of " << kThreads * kEach + resubmitted.load();
    EXPECT_EQ(kThreads * kEach, resubmitted.load());
    set_doh_answers({});
}

// A TLS loopback server where the resolver is reached.
std::unique_ptr<TestHttpServer> resolver_server() {
    ServerOptions tls;
    tls.tls = true;
    auto server = std::make_unique<TestHttpServer>(tls);
    settings::set_doh_resolver_port(server->port());
    return server;
}

// The address records that answer for a name: its own, those of the names
// its aliases lead to, and those naming nothing (the resolver's short form);
// never those of another name.
TEST(HttpDnsTextTest, AnAnswerSpeaksForTheNamesItsRecordsName) {
    struct Case {
        const char* what;
        const char* records;
        std::vector<std::string> addresses;  // of a.test
    };
    const Case cases[] = {
        {"its own records", R"({"name":"A.test.","type":1,"TTL":60,"data":"10.0.0.1"})", {"10.0.0.1"}},
        {"records of other names",
         R"({"name":"b.test.","type":1,"TTL":60,"data":"10.0.0.2"},{"name":"a.test.","type":1,"TTL":60,"data":"10.0.0.1"})",
         {"10.0.0.1"}},
        {"a record naming nothing", R"({"type":1,"TTL":60,"data":"10.0.0.3"})", {"10.0.0.3"}},
        {"an alias chain",
         R"({"name":"a.test.","type":5,"TTL":60,"data":"edge.test."},{"name":"edge.test.","type":5,"TTL":60,"data":"e2.test."},)"
         R"({"name":"e2.test.","type":1,"TTL":60,"data":"10.0.0.4"},{"name":"b.test.","type":1,"TTL":60,"data":"10.0.0.5"})",
         {"10.0.0.4"}},
        {"an alias of another name",
         R"({"name":"b.test.","type":5,"TTL":60,"data":"a.test."},)"
         R"({"name":"b.test.","type":1,"TTL":60,"data":"10.0.0.6"})",
         {}},
        {"an alias loop",
         R"({"name":"a.test.","type":5,"TTL":60,"data":"b.test."},)"
         R"({"name":"b.test.","type":5,"TTL":60,"data":"a.test."},)"
         R"({"name":"c.test.","type":1,"TTL":60,"data":"10.0.0.7"})",
         {}},
    };
    for (const Case& c : cases) {
        const std::string body = std::string(R"({"Question":[{"name":"a.test."}],"Answer":[)") + c.records + "]}";
        qh::DohAnswer answer;
        std::string error;
        ASSERT_EQ(0, qh::parse_doh_answer(body, answer, error)) << c.what << " " << error;
        std::vector<std::string> addresses;
        for (const qh::DohRecord& record : qh::addresses_for(answer, "a.test")) addresses.push_back(record.data);
        EXPECT_EQ(c.addresses, addresses) << c.what;
    }
    // A chain longer than the hops it may take ends where they end.
    std::string chain;
    for (int i = 0; i <= qh::kMaxAliasHops; ++i)
        chain += R"({"name":"n)" + std::to_string(i) + R"(.test.","type":5,"TTL":60,"data":"n)" +
                 std::to_string(i + 1) + R"(.test."},)";
    const std::string body = R"({"Question":[{"name":"n0.test."}],"Answer":[)" + chain + R"({"name":"n)" +
                             std::to_string(qh::kMaxAliasHops + 1) +
                             R"(.test.","type":1,"TTL":60,"data":"10.0.0.8"}]})";
    qh::DohAnswer answer;
    std::string error;
    ASSERT_EQ(0, qh::parse_doh_answer(body, answer, error)) << error;
    EXPECT_TRUE(qh::addresses_for(answer, "n0.test").empty());
}

// The resolver's answer to one host pins that host alone, from the records
// for its own name: questions and records naming other table hosts pin
// nothing of them.
TEST_F(DnsTest, AResolverAnswerPinsOnlyTheHostItWasAskedFor) {
    struct Case {
        const char* what;
        std::vector<std::string> questions;  // "asked", "other" and "third" stand for the case's hosts
        std::vector<std::pair<std::string, std::string>> records;  // name ("" none, "alias" a CNAME), address
        std::set<std::string> asked;                               // what the asked host holds after it
        int failures;                                              // 1: the answer did not answer it
    };
    const Case cases[] = {
        {"records for two other hosts beside its own",
         {"asked"},
         {{"other", "10.0.1.2"}, {"asked", "10.0.1.1"}, {"third", "10.0.1.3"}},
         {"10.0.1.1"},
         0},
        {"an answer about two other hosts", {"other", "third"}, {{"other", "10.0.2.2"}, {"third", "10.0.2.2"}}, {}, 1},
        {"its own and another host's question, another host's record",
         {"asked", "other"},
         {{"other", "10.0.3.2"}},
         {},
         0},
        {"an alias to an edge name",
         {"asked"},
         {{"alias", "edge.cdn.test"}, {"edge.cdn.test", "10.0.4.1"}},
         {"10.0.4.1"},
         0},
        {"records that name nothing", {"asked"}, {{"", "10.0.5.1"}}, {"10.0.5.1"}, 0},
    };
    const std::unique_ptr<TestHttpServer> resolver = resolver_server();
    TestHttpServer& server = *resolver;
    identity_->set_user_agent("agent/6");
    std::mutex mutex;
    std::string reply_body;
    server.set_handler([&](const RecordedRequest&) {
        ScriptedReply reply;
        std::lock_guard<std::mutex> lock(mutex);
        reply.body = reply_body;
        return reply;
    });
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::map<std::string, std::string> hosts = {{"asked", "asked" + std::to_string(row) + ".pin.test"},
                                                          {"other", "other" + std::to_string(row) + ".pin.test"},
                                                          {"third", "third" + std::to_string(row) + ".pin.test"}};
        const auto host_of = [&](const std::string& key) {
            const auto found = hosts.find(key);
            return found == hosts.end() ? key : found->second;
        };
        for (const auto& host : hosts) ASSERT_EQ(0, engine_->add_domain(host.second));
        std::string questions, records;
        for (const std::string& question : c.questions)
            questions += (questions.empty() ? "" : ",") + (R"({"name":")" + host_of(question) + R"(."})");
        for (const auto& [name, data] : c.records) {
            records += records.empty() ? "" : ",";
            if (name == "alias")
                records += R"({"name":")" + hosts.at("asked") + R"(.","type":5,"TTL":86400,"data":")" + data + R"(."})";
            else
                records += (name.empty() ? std::string("{") : R"({"name":")" + host_of(name) + R"(.",)") +
                           R"("type":1,"TTL":86400,"data":")" + data + R"("})";
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply_body = R"({"Status":0,"Question":[)" + questions + R"(],"Answer":[)" + records + "]}";
        }
        ASSERT_EQ(0, dns->request_domain_ip(hosts.at("asked")));
        qh::HttpDns::EntryView entry;
        ASSERT_TRUE(wait_until([&] { return dns->get_entry(hosts.at("asked"), entry) && !entry.requesting; }));
        EXPECT_EQ(c.asked, entry.addresses);
        EXPECT_EQ(c.failures, entry.failures);
        for (const char* other : {"other", "third"}) {
            ASSERT_TRUE(dns->get_entry(hosts.at(other), entry));
            EXPECT_TRUE(entry.addresses.empty()) << other;
            EXPECT_EQ(0, entry.ttl) << other << " untouched";
        }
    }
}

// A resolver that fails or answers nothing usable is not asked on every
// transfer: each failed answer puts the host's next request off, twice as
// long each time, so however long the transfers take the resolver hears of
// the host only a logarithmic number of times; the transfers go on unpinned
// meanwhile.
TEST_F(DnsTest, AFailingResolverIsAskedABoundedNumberOfTimes) {
    struct Case {
        const char* what;
        int status;
        std::string body;  // "HOST" stands for the asked name
    };
    const Case cases[] = {
        {"HTTP 500", 500, "{}"},
        {"not JSON", 200, "<html>busy</html>"},
        {"no Answer", 200, R"({"Status":2,"Question":[{"name":"HOST.","type":1}]})"},
        {"no Question", 200, R"({"Status":0,"Answer":[{"name":"HOST.","type":1,"TTL":300,"data":"127.0.0.1"}]})"},
        {"an answer for another name", 200,
         R"({"Status":0,"Question":[{"name":"elsewhere.test.","type":1}],)"
         R"("Answer":[{"name":"elsewhere.test.","type":1,"TTL":300,"data":"127.0.0.1"}]})"},
    };
    const std::unique_ptr<TestHttpServer> resolver = resolver_server();
    TestHttpServer& server = *resolver;
    identity_->set_user_agent("agent/7");
    std::mutex mutex;
    const Case* current = nullptr;
    server.set_handler([&](const RecordedRequest& request) {
        ScriptedReply reply;
        std::lock_guard<std::mutex> lock(mutex);
        if (!current || request.target.rfind("/resolve?name=", 0) != 0) return builtin_reply(request);
        reply.status = current->status;
        reply.body = current->body;
        const std::string name = request.target.substr(std::strlen("/resolve?name="));
        for (size_t at = reply.body.find("HOST"); at != std::string::npos; at = reply.body.find("HOST"))
            reply.body.replace(at, 4, name);
        return reply;
    });
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    char letter = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = &c;
        }
        // A label the system resolver refuses without asking anyone.
        const std::string host = std::string(64, letter++) + ".failing.test";
        ASSERT_EQ(0, engine_->add_domain(host));
        const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/x";
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) {
            const Done done = recorder_.wait(download(*engine_, url));
            EXPECT_EQ(6, done.network_code) << "unpinned, the transfer goes as without the resolver";
        }
        qh::HttpDns::EntryView entry;
        ASSERT_TRUE(wait_until([&] { return dns->get_entry(host, entry) && !entry.requesting; }));
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // After n failed answers the next waits 5 s * 2^(n-1): n answers take
        // at least 5 s * (2^(n-1) - 1).
        const size_t bound = 2 + static_cast<size_t>(std::log2(1 + spent * 1000 / qh::HttpDns::kFirstBackoffMs));
        size_t asked = 0;
        for (const RecordedRequest& request : server.requests()) asked += request.target == "/resolve?name=" + host;
        EXPECT_GE(asked, 1u);
        EXPECT_LE(asked, bound) << "in " << spent << " s";
        EXPECT_GE(entry.failures, 1);
        EXPECT_TRUE(entry.addresses.empty());
        EXPECT_TRUE(Captured::get().wait_for_log("HttpDns::back_off[" + host + "] 5000 ms after 1 failed answers"));
    }
    std::lock_guard<std::mutex> lock(mutex);
    current = nullptr;
}

// The wait after failed answers doubles up to its cap, and a good answer
// ends it: the next failure waits the first step again. While it waits the
// host keeps the address it had.
TEST_F(DnsTest, BackoffDoublesAndAGoodAnswerEndsIt) {
    const std::unique_ptr<TestHttpServer> resolver = resolver_server();
    TestHttpServer& server = *resolver;
    identity_->set_user_agent("agent/8");
    std::atomic<bool> failing{true};
    server.set_handler([&](const RecordedRequest& request) {
        if (!failing.load()) return builtin_reply(request);
        ScriptedReply reply;
        reply.status = 500;
        reply.body = "{}";
        return reply;
    });
    set_doh_answers({{kLongHost, {"127.0.0.3"}}});
    ASSERT_EQ(0, engine_->add_domain(kLongHost));
    boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
    qh::HttpDns::EntryView entry;
    const auto ask = [&] {
        const int code = dns->request_domain_ip(kLongHost);
        if (code == 0) {
            EXPECT_TRUE(wait_until([&] { return dns->get_entry(kLongHost, entry) && !entry.requesting; }));
        }
        dns->get_entry(kLongHost, entry);
        return code;
    };
    const int64_t first = qh::HttpDns::kFirstBackoffMs;
    ASSERT_EQ(0, ask());
    EXPECT_EQ(1, entry.failures);
    EXPECT_EQ(2, ask()) << "backing off";
    // The waits: 5 s, 10 s, 20 s, ... up to the cap.
    int64_t wait = first;
    for (int failures = 2; failures <= 10; ++failures) {
        ASSERT_TRUE(dns->age_entry(kLongHost, wait / 2));
        EXPECT_EQ(2, ask()) << "half way after " << failures - 1;
        ASSERT_TRUE(dns->age_entry(kLongHost, wait - wait / 2));
        ASSERT_EQ(0, ask());
        EXPECT_EQ(failures, entry.failures);
        wait = std::min(wait * 2, qh::HttpDns::kMaxBackoffMs);
    }
    EXPECT_EQ(qh::HttpDns::kMaxBackoffMs, wait);
    EXPECT_TRUE(Captured::get().wait_for_log("HttpDns::back_off[" + kLongHost + "] 600000 ms after 10 failed answers"));

    failing = false;
    ASSERT_TRUE(dns->age_entry(kLongHost, wait));
    ASSERT_EQ(0, ask());
    EXPECT_EQ(0, entry.failures);
    EXPECT_EQ(std::set<std::string>{"127.0.0.3"}, entry.addresses);

    failing = true;
    ASSERT_TRUE(dns->age_entry(kLongHost, 301 * 1000));
    ASSERT_EQ(0, ask());
    EXPECT_EQ(1, entry.failures);
    std::string line;
    ASSERT_EQ(0, dns->get_resolve_line("https://" + kLongHost + "/", line));
    EXPECT_EQ(kLongHost + ":443:127.0.0.3", line) << "the last good address while it waits";
    ASSERT_TRUE(dns->age_entry(kLongHost, first));
    EXPECT_EQ(0, ask()) << "the first step again";
    set_doh_answers({});
}

}  // namespace
}  // namespace qmd_test::http
