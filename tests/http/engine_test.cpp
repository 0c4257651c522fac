// The engine end to end on loopback servers: cookies and records, callbacks
// on the transfer loop, the jar, proxy, timeouts, removal, speed shares,
// the worker-thread limit, the pool's body blocks and teardown with
// transfers in flight.
#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <boost/make_shared.hpp>

#include "base/http_cookie.h"
#include "base/platform_api_linux.h"
#include "base/util_request_header.h"
#include "base/util.h"
#include "tests/http/support/sdk_http_fixture.h"

namespace qmd_test::http {
namespace {

using EngineTest = EngineHttpTest;

// A stand-alone engine beside the fixture's, so that its cookies start fresh.
boost::shared_ptr<qh::HttpEngine> fresh_engine() {
    // A failed init is reported with EXPECT_EQ because ASSERT_EQ leaves its function with a bare
    // return, which does not compile in one that returns a value. The caller gets the engine in
    // either case.
    boost::shared_ptr<qh::HttpEngine> engine = boost::make_shared<qh::HttpEngine>();
    EXPECT_EQ(0, engine->init());
    return engine;
}

// Holds the reply back for the given milliseconds, which keeps a transfer in flight long enough
// for a test to count it, remove it, time it out or tear the engine down under it.
ScriptedReply stalled(int ms, const std::string& body = "late") {
    ScriptedReply reply;
    reply.stall_before_ms = ms;
    reply.body = body;
    return reply;
}

// The exact numbers 2 and 3 hold because the engine is new and nothing else submits to it. Both
// transfers are submitted before either is waited for, so the second number does not depend on the
// first having ended.
TEST_F(EngineTest, CookiesStartAtTwoAndEveryEventRunsOnTheTransferLoop) {
    TestHttpServer server;
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    const int first = download(*engine, server.url("/bytes/100"));
    const int second = download(*engine, server.url("/missing"));
    EXPECT_EQ(2, first);
    EXPECT_EQ(3, second);
    const Done ok = recorder_.wait(first);
    EXPECT_EQ(qh::HttpTask_Succeed, ok.result);
    EXPECT_EQ(200, ok.http_code);
    EXPECT_EQ(pattern_bytes(100), ok.body);
    EXPECT_TRUE(recorder_.started(first));
    const Done missing = recorder_.wait(second);
    EXPECT_EQ(qh::HttpTask_Failed, missing.result);
    EXPECT_EQ(404, missing.http_code);
    EXPECT_FALSE(missing.body.empty()) << "a failed status still delivers its body";
    // The second engine has no loop of its own for callbacks: its events arrive on the same thread
    // that transfer_thread() reports for the fixture.
    EXPECT_EQ(transfer_thread(), ok.thread);
    EXPECT_EQ(transfer_thread(), missing.thread);
    // The record goes just after the completion callback returns, so the count may still be above
    // zero when wait() comes back. The result of the poll is ignored here because the next line
    // repeats the check and prints the number left.
    wait_until([&] { return engine->get_record_count() == 0; });
    EXPECT_EQ(0u, engine->get_record_count());
    engine->uninit();
    // Counted again after uninit, since teardown answers transfers that are still open and must
    // not answer a finished one a second time.
    EXPECT_EQ(1u, recorder_.count(first));
}

// Each caller gets the events it has callbacks for, in order, on the
// transfer loop; events nobody asked for are not delivered at all, and the
// transfer runs and completes the same.
// The counter is moved beside the values that must not be handed out: -1
// means "none" to every caller, and a cookie still recorded belongs to its
// transfer. A transfer under any other value, the wrapped ones included,
// completes as its own.
TEST_F(EngineTest, CookiesSkipMinusOneAndLiveCookiesAndWrapAtTheEndOfTheRange) {
    TestHttpServer server;
    // The reply to /held is put off for 60 seconds, so its record stays in place through the five
    // cases below. Other targets get the built-in reply at once.
    server.set_handler([](const RecordedRequest& request) {
        return request.target == "/held" ? stalled(60000) : builtin_reply(request);
    });
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    // The counter holds the value before the next cookie: set to INT_MAX - 2, the next submission
    // gets INT_MAX - 1.
    engine->set_cookie_counter(INT_MAX - 2);
    const int held = download(*engine, server.url("/held"));
    ASSERT_EQ(INT_MAX - 1, held);
    // Once on_start has run, the held transfer is really under way, so the cases below run beside
    // a live transfer and not one that is still queued.
    ASSERT_TRUE(wait_until([&] { return recorder_.started(held); }));
    // The counter is set just before the submission, and cookie is the number that submission must
    // then return.
    struct Case {
        int counter;
        int cookie;
        const char* what;
    };
    // Traced for the two skips: from -2 the next value is -1, which is passed over, so 0 comes
    // out. From INT_MAX - 2 the next is INT_MAX - 1, which the held transfer still owns, so
    // INT_MAX comes out. The order of the cases does not matter as long as the record of the
    // previous one has gone.
    const Case cases[] = {
        {INT_MAX - 1, INT_MAX, "the last value"},
        {INT_MAX, INT_MIN, "wraps to the first value"},
        {-3, -2, "a negative value"},
        {-2, 0, "-1 is skipped"},
        {INT_MAX - 2, INT_MAX, "the recorded cookie is skipped"},
    };
    // Grows by one per case, giving bodies of 11 to 15 bytes. A completion delivered to the wrong
    // transfer would therefore show up as a body of the wrong length.
    size_t size = 10;
    for (const Case& c : cases) {
        engine->set_cookie_counter(c.counter);
        // A recorder per case is needed because INT_MAX is handed out twice, in the first case and
        // in the last. With a shared recorder the last wait could return the first case's result,
        // and the count would be 2.
        Recorder recorder;
        const int cookie = download(*engine, server.url("/bytes/" + std::to_string(++size)), "", {}, &recorder);
        EXPECT_EQ(c.cookie, cookie) << c.what;
        const Done done = recorder.wait(cookie);
        EXPECT_EQ(qh::HttpTask_Succeed, done.result) << c.what;
        EXPECT_EQ(cookie, done.cookie) << c.what;
        EXPECT_EQ(pattern_bytes(size), done.body) << c.what;
        // One record left means the held transfer alone. The wait matters twice over: the callback
        // into this round's local recorder has returned before the recorder is destroyed, and
        // INT_MAX is free again when the last case needs it.
        ASSERT_TRUE(wait_until([&] { return engine->get_record_count() == 1; })) << c.what;
        EXPECT_EQ(1u, recorder.count(cookie)) << c.what;
    }
    EXPECT_EQ(0u, recorder_.count(held)) << "the held transfer is still its own";
    // The held transfer is ended by hand, as its reply would take a minute to come. Its Removed
    // result also shows that the cookie still led to the right transfer after the counter had been
    // moved past it.
    ASSERT_EQ(0, engine->remove_task(held));
    EXPECT_EQ(qh::HttpTask_Removed, recorder_.wait(held).result);
    engine->uninit();
}

// Listeners hear every finished transfer on the transfer loop, before its
// caller, in name order whatever order they came in; a name already present
// keeps its listener. A listener that changes the list while it is called
// changes the next transfer's round, not the one under way.
TEST_F(EngineTest, ListenersHearEveryFinishedTransferInNameOrderBeforeItsCaller) {
    TestHttpServer server;
    // A server is started and destroyed in the inner scope just to learn a port on which nothing
    // listens any more, so that the refused case fails at connecting.
    uint16_t closed = 0;
    {
        TestHttpServer gone;
        closed = gone.port();
    }
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    const std::thread::id loop = transfer_thread();
    std::mutex mutex;
    std::vector<std::string> heard;
    bool off_loop = false;
    // Runs on the transfer loop while the test thread reads the same list, hence the lock. The
    // flag off_loop stays set once a single call has come from another thread, so one check at the
    // end covers the whole test.
    const auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(text);
        off_loop = off_loop || std::this_thread::get_id() != loop;
    };
    // Builds a listener that writes its name, both codes and the URL as one line of text. The name
    // is captured by value because the parameter is gone when the listener is called; note is
    // captured by reference and outlives the engine's last call.
    const auto listener = [&](const std::string& name) {
        return [&note, name](int http_code, int network_code, std::string url) {
            note(name + " " + std::to_string(http_code) + " " + std::to_string(network_code) + " " + url);
            return PluginSDK_Succeed;
        };
    };
    ASSERT_EQ(0, engine->add_listener("zeta", listener("zeta")));
    ASSERT_EQ(0, engine->add_listener("beta", listener("beta")));
    // Adding a name that is taken still returns 0, so the return value does not tell the caller
    // that the new listener was dropped. If it had replaced the first one, the text "second beta"
    // would appear in the list.
    ASSERT_EQ(0, engine->add_listener("beta", listener("second beta")));
    // Edits the list from inside a round: zeta is removed before its turn, nu is added, and mu
    // removes itself. Its own removal comes last, so nothing it captured is touched afterwards.
    ASSERT_EQ(0, engine->add_listener("mu", [&](int http_code, int network_code, std::string url) {
        listener("mu")(http_code, network_code, url);
        engine->remove_listener("zeta");
        engine->add_listener("nu", listener("nu"));
        engine->remove_listener("mu");
        return PluginSDK_Succeed;
    }));
    struct Case {
        std::string url;
        int http_code;
        int network_code;
        std::vector<std::string> names;
    };
    // These depend on their order. In the first transfer zeta is still heard and nu is not,
    // although mu has already changed the list; from the second on the names are beta and nu. The
    // third has no HTTP status, so its listeners get 0 and the curl error.
    const Case cases[] = {
        {server.url("/bytes/10"), 200, 0, {"beta", "mu", "zeta"}},
        {server.url("/missing"), 404, 0, {"beta", "nu"}},
        {"http://127.0.0.1:" + std::to_string(closed) + "/refused", 0, CURLE_COULDNT_CONNECT, {"beta", "nu"}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            heard.clear();
        }
        qh::HttpTaskCallbacks callbacks;
        callbacks.on_complete = [&](int, qh::HttpTaskResult, int, int, int, std::string) {
            note("caller");
            return PluginSDK_Succeed;
        };
        int cookie = -1;
        ASSERT_EQ(0, engine->add_download_to_memory_task(c.url, "", {}, callbacks, &cookie));
        // The record outlives the caller's completion callback, so at a count of zero the
        // listeners and the caller have both written their lines and the list can be compared.
        ASSERT_TRUE(wait_until([&] { return engine->get_record_count() == 0; })) << c.url;
        std::vector<std::string> expected;
        for (const std::string& name : c.names)
            expected.push_back(name + " " + std::to_string(c.http_code) + " " + std::to_string(c.network_code) + " " +
                               c.url);
        // The caller goes at the end of the expected list, which is what pins down that listeners
        // are heard before it.
        expected.push_back("caller");
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(expected, heard) << c.url;
    }
    EXPECT_FALSE(off_loop);
    engine->uninit();
}

// Runs the same download with four sets of callbacks and compares the list of events. The two
// flags say which optional callbacks are set; on_complete is set in each case because the test
// needs it to know when to look.
TEST_F(EngineTest, EventsComeInOrderForTheCallbacksTheCallerSet) {
    struct Case {
        const char* what;
        bool start;
        bool header;
    } cases[] = {
        {"every callback", true, true},
        {"headers without start", false, true},
        {"start without headers", true, false},
        {"completion only", false, false},
    };
    TestHttpServer server;
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    const std::thread::id loop = transfer_thread();
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::string> events;
        std::map<std::string, std::string> last_headers;
        bool off_loop = false;
        bool done = false;
        const auto note = [&](const std::string& event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
            off_loop = off_loop || std::this_thread::get_id() != loop;
        };
        qh::HttpTaskCallbacks callbacks;
        if (c.start) {
            callbacks.on_start = [&](int) {
                note("start");
                return PluginSDK_Succeed;
            };
        }
        if (c.header) {
            // Called once per header line with the headers gathered so far, so the map saved by
            // the last call is the complete one. Names arrive in lower case, as the lookup of
            // content-length below relies on.
            callbacks.on_header = [&](int, int http_code, std::map<std::string, std::string>& headers) {
                // The call to note has released the mutex before the next line takes it again.
                // Holding it across the call would deadlock, as std::mutex cannot be locked twice
                // by one thread.
                note("header " + std::to_string(http_code));
                std::lock_guard<std::mutex> lock(mutex);
                last_headers = headers;
                return PluginSDK_Succeed;
            };
        }
        callbacks.on_complete = [&](int, qh::HttpTaskResult result, int, int, int, std::string body) {
            // The result and the body are judged inside the callback and folded into the event
            // text, so a bad transfer shows up as "failed" in the comparison below.
            note(result == qh::HttpTask_Succeed && body == pattern_bytes(100) ? "complete" : "failed");
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            return PluginSDK_Succeed;
        };
        int cookie = -1;
        ASSERT_EQ(0, engine->add_download_to_memory_task(server.url("/bytes/100"), "", {}, callbacks, &cookie));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return done;
        })) << c.what;
        // The flag done is set while the callback is still running. The callbacks use this round's
        // mutex and lists by reference, so the round may end, and destroy them, only after the
        // record has gone and the callback has returned.
        ASSERT_TRUE(wait_until([&] { return engine->get_record_count() == 0; })) << c.what;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(off_loop) << c.what;
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ("complete", events.back()) << c.what;
        size_t at = 0;
        if (c.start) {
            EXPECT_EQ("start", events[at++]) << c.what;
        }
        // What remains between the optional start and the final completion. With start, two
        // headers and complete there are 4 events and at is 1, so this gives 4 - 1 - 1 = 2.
        const size_t headers = events.size() - 1 - at;
        if (c.header) {
            EXPECT_GE(headers, 2u) << c.what << ": one event per header line";
            // The bound at + 1 leaves out the last event, which is the completion checked above.
            for (; at + 1 < events.size(); ++at) EXPECT_EQ("header 200", events[at]) << c.what;
            EXPECT_EQ("100", last_headers["content-length"]) << c.what;
        } else {
            EXPECT_EQ(0u, headers) << c.what;
        }
    }
    engine->uninit();
}

// A refused submission reports its code to the caller directly and leaves the cookie variable
// alone, so a caller must look at the return value before using the cookie.
TEST_F(EngineTest, RefusedSubmissionsWriteNoCookie) {
    struct Case {
        const char* url;
        const char* body;
        int code;
    };
    // The empty URL gives 6, while a scheme that is not accepted and a missing scheme both give 1.
    // In the last case the URL is well formed, so the 5 comes from the empty body.
    const Case cases[] = {
        {"", "x", 6},
        {"ftp://127.0.0.1/x", "x", 1},
        {"127.0.0.1/x", "x", 1},
        {"http://127.0.0.1:9/x", "", 5},  // an empty body cannot be placed
    };
    for (const Case& c : cases) {
        // The value -7 is a marker that no submission here would produce. Finding it unchanged
        // proves that nothing was written, which an initial 0 or -1 would show less clearly.
        int cookie = -7;
        EXPECT_EQ(c.code, engine_->add_upload_memory_task(c.url, c.body, "", {}, recorder_.callbacks(), &cookie))
            << c.url;
        EXPECT_EQ(-7, cookie) << c.url;
    }
    // Without a place to put the cookie the caller could not refer to the transfer later, so a
    // null pointer is refused with 6.
    EXPECT_EQ(6, engine_->add_download_to_memory_task("http://127.0.0.1/", "", {}, recorder_.callbacks(), nullptr));
    int cookie = -7;
    EXPECT_EQ(6, engine_->add_download_to_file_task("http://127.0.0.1/", -1, "", {}, "/tmp/x", false,
                                                    recorder_.callbacks(), &cookie));
    // An empty first argument gives 1 here, unlike the 6 that the memory upload returns for an
    // empty URL. Callers cannot share one reading of the codes between the two calls.
    EXPECT_EQ(1, engine_->add_upload_form_from_callback_task("", 10, "", {}, 0, 0, recorder_.callbacks(), &cookie));
    EXPECT_EQ(-7, cookie);
}

TEST_F(EngineTest, ResponseCookiesGoIntoTheJarForEveryLaterTransfer) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/login") {
            reply.headers.emplace_back("Set-Cookie", "JarSession=J4rF1rst; Path=/");
            reply.headers.emplace_back("Set-Cookie", "JarSession=J4rS3cond; Path=/");
            // A line with neither a value nor attributes. It must still be stored and found, and
            // must not upset the handling of the two lines before it.
            reply.headers.emplace_back("Set-Cookie", "JarFlag");
        }
        reply.body = "ok";
        return reply;
    });
    EXPECT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, server.url("/login"))).result);
    std::string value;
    // The lookup ignores case and returns the stored line whole, attributes included, not just the
    // value. A caller that wants the value has to cut it out.
    ASSERT_EQ(0, engine_->get_cookie("JARSESSION", value));
    EXPECT_EQ("JarSession=J4rS3cond; Path=/", value) << "a later line of the same name replaces the earlier";
    ASSERT_EQ(0, engine_->get_cookie("jarflag", value)) << "a line without '=' is its own name";
    EXPECT_EQ("JarFlag", value);
    EXPECT_EQ(1, engine_->get_cookie("unknown", value));
    // A second engine of the process sends the jar as well.
    boost::shared_ptr<qh::HttpEngine> other = fresh_engine();
    // Drops the login request, so that the single request expected below is the one from the
    // second engine.
    server.clear_requests();
    // Each engine numbers its own cookies, so a cookie of this engine may equal one that recorder_
    // already holds. Waiting on recorder_ could then return the login's result.
    Recorder other_recorder;
    EXPECT_EQ(qh::HttpTask_Succeed,
              other_recorder.wait(download(*other, server.url("/after"), "Own=0wnC00kie", {}, &other_recorder)).result);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    const std::string sent = requests[0].header("Cookie");
    EXPECT_NE(std::string::npos, sent.find("JarSession=J4rS3cond")) << sent;
    // The jar adds to what the caller passes for a transfer and does not replace it, so both
    // values have to be in the one header.
    EXPECT_NE(std::string::npos, sent.find("Own=0wnC00kie")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("J4rF1rst")) << sent;
    other->uninit();
}

// The Cookie header a server saw, for checking which values it holds.
struct SentCookies {
    // The host to request in the jar test. Elsewhere it is just the label that failure messages
    // start with, such as a path or a short description.
    const char* host;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Looks for plain substrings, so a value used in a test must not be contained in another one. An
// empty header satisfies the absent list by itself; a test that needs proof of a cookie having
// been sent must name it in present.
void expect_cookies(const SentCookies& c, const std::string& sent) {
    for (const std::string& value : c.present) EXPECT_NE(std::string::npos, sent.find(value)) << c.host << ": " << sent;
    for (const std::string& value : c.absent) EXPECT_EQ(std::string::npos, sent.find(value)) << c.host << ": " << sent;
}

// The caller's cookies without a domain go to the transfer's own host, by
// name as by address, and not to the host a redirect leads to. The name
// reaches the loopback server through its pin, never through the system
// resolver (a redirect to another name would need one: they lead to the
// address).
TEST_F(EngineTest, CookiesWithoutADomainGoToTheTransfersOwnHostOnly) {
    TestHttpServer first;
    TestHttpServer second;
    // The name must be pinned before the first transfer to it, or that transfer would fail to
    // resolve.
    ASSERT_TRUE(pin_hosts({"svc.cookie.test"}));
    // Two cookies in one text, the second with a Path attribute, to show that an attribute does
    // not keep the caller's cookie from being sent. The values alone are searched for later.
    const std::string caller =
        std::string("Caller=") + secret::kCallerCookie + qb::COOKIE_SEPARATOR + "Second=C00kieVal; Path=/";
    const std::vector<std::string> values = {secret::kCallerCookie, "C00kieVal"};
    second.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        reply.body = "there";
        return reply;
    });
    const std::string target = "http://127.0.0.1:" + std::to_string(second.port()) + "/there";
    first.set_handler([target](const RecordedRequest& request) {
        ScriptedReply reply;
        reply.body = "here";
        if (request.target == "/redirect") {
            reply.status = 302;
            reply.headers.emplace_back("Location", target);
        }
        return reply;
    });
    struct Case {
        const char* host;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"svc.cookie.test", "/", "here"}, {"127.0.0.1", "/", "here"}, {"svc.cookie.test", "/redirect", "there"}};
    for (const Case& c : cases) {
        first.clear_requests();
        second.clear_requests();
        const Done done = recorder_.wait(
            download(*engine_, "http://" + std::string(c.host) + ":" + std::to_string(first.port()) + c.path, caller));
        EXPECT_EQ(qh::HttpTask_Succeed, done.result) << c.host << c.path << " network " << done.network_code;
        EXPECT_EQ(c.body, done.body) << c.host << c.path;
        // One request at the first server, also in the redirect case: the cookies are checked on
        // the request that led to the redirect, then looked for in vain on the one that followed
        // it.
        ASSERT_EQ(1u, first.requests().size()) << c.host << c.path;
        expect_cookies({c.host, values, {}}, first.requests()[0].header("Cookie"));
        // The body "there" comes from the second server alone, so it marks the case in which the
        // redirect was followed.
        if (std::string(c.body) == "there") {
            ASSERT_EQ(1u, second.requests().size()) << c.host << c.path;
            expect_cookies({"the redirect target", {}, values}, second.requests()[0].header("Cookie"));
        }
    }
}

// A server sets cookies for its own domain only, and the jar gives each
// cookie back only to the hosts it belongs to: a host-only one to the host
// that set it, one with a domain to the hosts of that domain.
TEST_F(EngineTest, TheJarKeepsEachCookieToTheHostsOfItsOrigin) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        const std::string host = request.header("Host");
        // A prefix test on the Host header, which carries the port as well. One handler can thus
        // play two origins, the address and the name, on a single server.
        if (request.target == "/set" && host.rfind("127.0.0.1:", 0) == 0) {
            reply.headers.emplace_back("Set-Cookie", "qrts=INJECTED; domain=localhost");
            reply.headers.emplace_back("Set-Cookie", "ByAddress=Addr3ss; Path=/");
        } else if (request.target == "/set") {
            // Set by svc.jar.test for its parent domain, which it belongs to, so other.jar.test
            // must receive it too. The leading dot makes no difference to the match.
            reply.headers.emplace_back("Set-Cookie", "Shared=Sh4red; Domain=.jar.test; Path=/");
            reply.headers.emplace_back("Set-Cookie", "Foreign=F0reign; domain=example.org");
            // Has no domain, so it belongs to svc.jar.test alone, and its sibling other.jar.test
            // must not see it.
            reply.headers.emplace_back("Set-Cookie", "SvcOnly=Svc0nly");
        }
        reply.body = "ok";
        return reply;
    });
    // The name jar.test.example begins with the cookie's domain but does not end with it. It
    // catches a match done by searching for the text instead of comparing the end of the host.
    ASSERT_TRUE(pin_hosts({"svc.jar.test", "other.jar.test", "jar.test.example"}));
    const std::string port = ":" + std::to_string(server.port());
    for (const char* host : {"127.0.0.1", "svc.jar.test"})
        ASSERT_EQ(qh::HttpTask_Succeed,
                  recorder_.wait(download(*engine_, std::string("http://") + host + port + "/set")).result);
    EXPECT_TRUE(Captured::get().wait_for_log(
        "HttpEngine::on_set_cookie refused a cookie for domain [localhost] from host [127.0.0.1]"));
    EXPECT_TRUE(Captured::get().wait_for_log(
        "HttpEngine::on_set_cookie refused a cookie for domain [example.org] from host [svc.jar.test]"));
    std::string value;
    EXPECT_EQ(1, engine_->get_cookie("foreign", value));
    // Weaker than the check for the foreign cookie: an entry of that name may be in the jar from
    // elsewhere, so what is ruled out is the injected value and not the name.
    EXPECT_TRUE(engine_->get_cookie("qrts", value) != 0 || value.find("INJECTED") == std::string::npos) << value;
    // The five hosts lead to the same server, so a difference in what they receive comes from the
    // jar's matching. The address gets back just what it set itself, and localhost gets nothing
    // although a cookie asked for that domain.
    const SentCookies cases[] = {
        {"localhost", {}, {"INJECTED", "Addr3ss", "Sh4red", "Svc0nly"}},
        {"127.0.0.1", {"Addr3ss"}, {"INJECTED", "Sh4red", "Svc0nly"}},
        {"svc.jar.test", {"Sh4red", "Svc0nly"}, {"Addr3ss", "F0reign"}},
        {"other.jar.test", {"Sh4red"}, {"Svc0nly", "Addr3ss", "F0reign"}},
        {"jar.test.example", {}, {"Sh4red", "Svc0nly"}},
    };
    for (const SentCookies& c : cases) {
        server.clear_requests();
        ASSERT_EQ(qh::HttpTask_Succeed,
                  recorder_.wait(download(*engine_, "http://" + std::string(c.host) + port + "/get")).result)
            << c.host;
        ASSERT_EQ(1u, server.requests().size()) << c.host;
        // The target /get sets no cookies, so the jar is the same for each host and the cases do
        // not affect one another.
        expect_cookies(c, server.requests()[0].header("Cookie"));
    }
}

// The login's cookies reach every later transfer that should carry them,
// whatever an earlier response held (libcurl of some versions drops the
// cookies handed to a reused handle after a response with 50 or more).
TEST_F(EngineTest, TheLoginCookiesSurviveACookieHeavyResponse) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        // The target is part of the loop condition, so /flood alone sets cookies. Its 60 lines are
        // more than the 50 named above, which is what makes the two later requests interesting.
        for (int i = 0; request.target == "/flood" && i < 60; ++i)
            reply.headers.emplace_back("Set-Cookie", "Heavy" + std::to_string(i) + "=H" + std::to_string(i));
        reply.body = "ok";
        return reply;
    });
    identity_->set_cookies(
        {std::string("qrts=") + secret::kLoginCookie, std::string("Caller=") + secret::kCallerCookie});
    std::string user_agent;
    std::string cookies;
    // Takes the cookie text the way a real caller would, from the identity set above, and that
    // text is then passed to each of the three transfers.
    qb::get_user_agent_header(user_agent, cookies);
    const std::vector<std::string> login = {std::string("qrts=") + secret::kLoginCookie,
                                            std::string("Caller=") + secret::kCallerCookie};
    for (const char* path : {"/flood", "/next", "/again"}) {
        server.clear_requests();
        const std::string url = "http://localhost:" + std::to_string(server.port()) + path;
        ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, url, cookies)).result) << path;
        ASSERT_EQ(1u, server.requests().size()) << path;
        const std::string sent = server.requests()[0].header("Cookie");
        expect_cookies({path, login, {}}, sent);
        // The last of the 60 cookies is among the newest 50 of its host, so it must still be in
        // the jar. On /flood itself it has not been set yet when the request leaves.
        if (std::string(path) != "/flood") expect_cookies({path, {"Heavy59=H59"}, {}}, sent);
    }
}

// The jar is bounded as browsers bound theirs, the oldest out first: after
// 60 000 cookies from 100 hosts (600 each, the odd ones for the domain the
// hosts share) it holds 3000, and each domain at most 50.
TEST_F(EngineTest, TheJarStaysBoundedPerDomainAndInAll) {
    const auto flood_host = [](int n) { return "h" + std::to_string(n) + ".jar-flood.test"; };
    TestHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        const std::string host = request.header("Host");
        // Cuts the number out of the Host header: for a header starting "h99.jar-flood.test" the
        // first dot is at 3, so two characters from position 1 give "99".
        const std::string n = host.substr(1, host.find('.') - 1);
        // Cookies with an odd number go to the shared domain and those with an even number stay
        // with the host, 300 of each per host. The names carry the host's number, so they are
        // distinct over the whole flood.
        for (int i = 0; request.target == "/set" && i < 600; ++i)
            reply.headers.emplace_back(
                "Set-Cookie", "f" + n + "_" + std::to_string(i) + "=v" + (i % 2 == 1 ? "; Domain=jar-flood.test" : ""));
        reply.body = "ok";
        return reply;
    });
    std::vector<std::string> hosts;
    for (int n = 0; n < 100; ++n) hosts.push_back(flood_host(n));
    ASSERT_TRUE(pin_hosts(hosts));
    // Strictly one after another, from host 0 to host 99. The checks below rest on this order, as
    // it decides which cookies count as the oldest.
    for (const std::string& host : hosts) {
        const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/set";
        ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, url)).result) << url;
    }
    // The total works out as 50 for the shared domain plus 59 hosts with 50 each: 50 + 2950 =
    // 3000.
    EXPECT_EQ(qh::CookieJar::kMaxCookies, engine_->get_cookie_count());
    // The shared domain keeps the newest 50 of its 30 000, and the hosts
    // 41 to 99 their newest 50 host-only ones: 3000 in all.
    struct Kept {
        const char* name;
        bool kept;
    };
    // Of host 99's cookies the odd ones from 501 to 599 are 50, so 499 is the first one too old;
    // for the even ones the range is 500 to 598. Host 40 falls to the overall limit, host 41 just
    // stays. f98_599 is gone because host 99's odd cookies pushed it out of the shared domain.
    const Kept cases[] = {{"f99_599", true},  {"f99_501", true},  {"f99_499", false}, {"f99_598", true},
                          {"f99_500", true},  {"f99_498", false}, {"f41_598", true},  {"f41_500", true},
                          {"f40_598", false}, {"f0_598", false},  {"f98_599", false}};
    std::string line;
    for (const Kept& c : cases) EXPECT_EQ(c.kept ? 0 : 1, engine_->get_cookie(c.name, line)) << c.name;
    // A host is sent its own newest 50 and the shared domain's 50.
    for (const int n : {99, 50, 0}) {
        server.clear_requests();
        const std::string url = "http://" + flood_host(n) + ":" + std::to_string(server.port()) + "/get";
        ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, url)).result) << url;
        ASSERT_EQ(1u, server.requests().size());
        const std::string sent = server.requests()[0].header("Cookie");
        size_t own = 0;
        size_t shared = 0;
        // Walks the header one pair at a time. After the last pair find returns npos, min turns
        // that into the length, and stepping 2 further ends the loop.
        for (size_t at = 0; at < sent.size();) {
            const size_t end = std::min(sent.find("; ", at), sent.size());
            // The name ends in the cookie's number, so the parity of its last character decides
            // the group. That works on the character itself, as the digit '0' is 48 and the codes
            // of even digits are even.
            const std::string name = sent.substr(at, sent.find('=', at) - at);
            // Odd numbers are the shared domain's.
            (name.back() % 2 == 1 ? shared : own)++;
            // A shared cookie must come from host 99, the last to set any, and a host-only one
            // from the host being asked. Counting alone would miss cookies that had gone to the
            // wrong host.
            EXPECT_EQ(0u, name.rfind(name.back() % 2 == 1 ? "f99_" : "f" + std::to_string(n) + "_", 0)) << name;
            at = end + 2;
        }
        EXPECT_EQ(50u, shared) << n << ": " << sent;
        // Host 0 lies outside the hosts 41 to 99 whose cookies remain, so it gets the shared 50
        // and none of its own.
        EXPECT_EQ(n == 0 ? 0u : 50u, own) << n << ": " << sent;
    }
}

// Expired cookies leave the jar and are not sent: Max-Age counts from the
// setting, an Expires date that has passed or Max-Age 0 deletes the cookie.
TEST_F(EngineTest, ExpiredCookiesAreNotSent) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/set") {
            // Undone has no lifetime of its own, so time does not remove it; it leaves the jar
            // through the second request. Past is dead on arrival and must not be stored at all.
            reply.headers = {{"Set-Cookie", "Brief=Br1ef; Max-Age=1"},
                             {"Set-Cookie", "Lasting=L4sting; Max-Age=3600"},
                             {"Set-Cookie", "Dated=D4ted; Expires=Wed, 01 Jan 2120 00:00:00 GMT"},
                             {"Set-Cookie", "Past=P4st; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
                             {"Set-Cookie", "Undone=Und0ne"}};
        } else if (request.target == "/unset") {
            // Deletion goes by the name and the host, so the empty value here does not matter.
            reply.headers = {{"Set-Cookie", "Undone=; Max-Age=0"}};
        }
        reply.body = "ok";
        return reply;
    });
    for (const char* path : {"/set", "/unset"})
        ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, server.url(path))).result) << path;
    // Brief's second has passed once two have begun after the setting.
    const time_t set = std::time(nullptr);
    ASSERT_TRUE(wait_until([&] { return std::time(nullptr) >= set + 2; }));
    server.clear_requests();
    ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, server.url("/get"))).result);
    ASSERT_EQ(1u, server.requests().size());
    expect_cookies({"127.0.0.1", {"Lasting=L4sting", "Dated=D4ted"}, {"Br1ef", "P4st", "Und0ne"}},
                   server.requests()[0].header("Cookie"));
    std::string line;
    // Checks the jar directly as well, because a cookie that is merely held back from the header
    // would pass the check above.
    for (const char* name : {"brief", "past", "undone"}) EXPECT_EQ(1, engine_->get_cookie(name, line)) << name;
    EXPECT_EQ(0, engine_->get_cookie("lasting", line));
}

TEST_F(EngineTest, UploadThroughTheProxyWithCredentials) {
    // The target speaks TLS, for which libcurl asks an HTTP proxy to open a tunnel with CONNECT.
    // The proxy then sees the host and the credentials, and the target sees the request itself.
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer target(tls);
    ServerOptions options;
    options.proxy = true;
    options.proxy_user = "proxyuser";
    options.proxy_password = "Pr0xyPass";
    TestHttpServer proxy(options);
    ASSERT_EQ(0, engine_->set_proxy(1, "127.0.0.1", proxy.port(), "proxyuser", "Pr0xyPass"));
    const Done done = recorder_.wait(upload(*engine_, target.url("/post"), R"({"k": 1})", {"X-Test: yes"}));
    // No handler is set, so the built-in 404 is the expected answer. That a status came back at
    // all shows the request got through the tunnel.
    EXPECT_EQ(404, done.http_code) << "network " << done.network_code;
    const std::vector<RecordedRequest> at_target = target.requests();
    ASSERT_EQ(1u, at_target.size());
    EXPECT_EQ("POST", at_target[0].method);
    EXPECT_EQ(R"({"k": 1})", at_target[0].body);
    EXPECT_EQ("yes", at_target[0].header("X-Test"));
    const std::vector<RecordedRequest> at_proxy = proxy.requests();
    // The last CONNECT is the one checked, so an earlier attempt without credentials would not
    // fail the test.
    ASSERT_FALSE(at_proxy.empty());
    EXPECT_EQ("CONNECT", at_proxy.back().method);
    EXPECT_EQ("Basic " + base64("proxyuser:Pr0xyPass"), at_proxy.back().header("Proxy-Authorization"));
    // Clearing the proxy reaches the loop: the next transfer goes direct.
    ASSERT_EQ(0, engine_->set_proxy(0, "", 0, "", ""));
    // Taken before the direct upload. An unchanged number afterwards shows that the transfer went
    // round the proxy and did not reuse the old tunnel.
    const size_t through_proxy = proxy.requests().size();
    EXPECT_EQ(404, recorder_.wait(upload(*engine_, target.url("/again"), "x")).http_code);
    EXPECT_EQ(through_proxy, proxy.requests().size());
    // The password must stay out of the captured lines in both forms, as plain text and as the
    // base64 text of the header.
    EXPECT_TRUE(lines_with("Pr0xyPass").empty());
    EXPECT_TRUE(lines_with(base64("proxyuser:Pr0xyPass")).empty());
}

// A download and an upload to memory through the proxy carry the caller's
// cookie text and the jar, whose line came through the proxy as well. Each
// goes to a target of its own, so that each opens a tunnel of its own.
TEST_F(EngineTest, MemoryTransfersThroughTheProxyCarryTheirCookies) {
    ServerOptions options;
    options.proxy = true;
    options.proxy_user = secret::kProxyUser;
    options.proxy_password = secret::kProxyPassword;
    TestHttpServer proxy(options);
    ASSERT_EQ(0, engine_->set_proxy(1, "127.0.0.1", proxy.port(), secret::kProxyUser, secret::kProxyPassword));
    const std::string credentials = "Basic " + base64(std::string(secret::kProxyUser) + ":" + secret::kProxyPassword);
    ServerOptions tls;
    tls.tls = true;
    TestHttpServer login(tls);
    // Name and value without attributes, so that the same string serves for setting the cookie and
    // for finding it in a later Cookie header, where attributes are not sent.
    const std::string jar_line = std::string("ProxJar=") + secret::kJarCookie;
    login.set_handler([jar_line](const RecordedRequest&) {
        ScriptedReply reply;
        reply.headers.emplace_back("Set-Cookie", jar_line + "; Path=/");
        reply.body = "in";
        return reply;
    });
    ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine_, login.url("/login"))).result);
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ("127.0.0.1:" + std::to_string(login.port()), proxy.requests().back().target);
    const std::string caller = std::string("Caller=") + secret::kCallerCookie;
    for (const bool is_upload : {false, true}) {
        const char* what = is_upload ? "upload" : "download";
        // Created anew for each direction. With one target the upload could reuse the download's
        // connection; the proxy's last CONNECT would then be the old one and the check at the end
        // would prove nothing about the upload.
        TestHttpServer target(tls);
        target.set_handler([](const RecordedRequest& request) {
            ScriptedReply reply;
            // The reply differs by method and repeats the upload's body, so the check on done.body
            // covers both the way out and the way back.
            reply.body = request.method == "POST" ? "got " + request.body : pattern_bytes(5000);
            return reply;
        });
        const int cookie = is_upload ? upload(*engine_, target.url("/up"), "p4yload", {}, caller)
                                     : download(*engine_, target.url("/down"), caller);
        const Done done = recorder_.wait(cookie);
        EXPECT_EQ(qh::HttpTask_Succeed, done.result) << what << ": network " << done.network_code;
        EXPECT_EQ(is_upload ? "got p4yload" : pattern_bytes(5000), done.body) << what;
        const std::vector<RecordedRequest> at_target = target.requests();
        ASSERT_EQ(1u, at_target.size()) << what;
        EXPECT_EQ(is_upload ? "POST" : "GET", at_target[0].method) << what;
        // Read at the target, behind the tunnel, where the caller's cookie and the one the login
        // left in the jar must arrive in one header.
        const std::string sent = at_target[0].header("Cookie");
        EXPECT_NE(std::string::npos, sent.find(caller)) << what << ": " << sent;
        EXPECT_NE(std::string::npos, sent.find(jar_line)) << what << ": " << sent;
        const std::vector<RecordedRequest> at_proxy = proxy.requests();
        ASSERT_FALSE(at_proxy.empty()) << what;
        EXPECT_EQ("CONNECT", at_proxy.back().method) << what;
        EXPECT_EQ("127.0.0.1:" + std::to_string(target.port()), at_proxy.back().target) << what;
        EXPECT_EQ(credentials, at_proxy.back().header("Proxy-Authorization")) << what;
    }
}

TEST_F(EngineTest, ProxyCombinations) {
    struct Case {
        int type;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int code;
        bool stored;  // refused before anything is stored
    };
    // The kinds 0 to 3 are accepted, and 4 and -1 are refused. Host and port have to come
    // together, and a user needs a password. An empty host with port 0 clears the proxy when the
    // kind is 0, but with kind 2 it is stored and still answered with 6.
    const Case cases[] = {
        {3, "127.0.0.1", 1080, "u", "p", 0, true},
        {1, "127.0.0.1", 0, "", "", 6, false},
        {0, "", 8080, "", "", 6, false},
        {2, "127.0.0.1", 1080, "u", "", 6, false},
        {4, "127.0.0.1", 80, "", "", 6, false},
        {-1, "127.0.0.1", 80, "", "", 6, false},
        // Passes the engine's checks; the loop needs a host and a port.
        {2, "", 0, "", "", 6, true},
        {2, "127.0.0.1", 1080, "", "", 0, true},
        {0, "", 0, "", "", 0, true},
    };
    for (const Case& c : cases) {
        // Read anew in each round because the cases build on one another. After the first one the
        // setting is kind 3 with port 1080, and the second, being refused, must leave exactly
        // that. The last case leaves the engine with the proxy cleared.
        const qh::HttpEngine::ProxySetting before = engine_->get_proxy();
        EXPECT_EQ(c.code, engine_->set_proxy(c.type, c.host, c.port, c.user, c.password)) << c.type << c.host;
        const qh::HttpEngine::ProxySetting after = engine_->get_proxy();
        EXPECT_EQ(c.stored ? c.type : before.type, after.type) << c.type << c.host;
        EXPECT_EQ(c.stored ? c.port : before.port, after.port) << c.type << c.host;
    }
}

TEST_F(EngineTest, TimeoutRemovalAndPerTransferTimeout) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest&) { return stalled(3000); });
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    // With 1 as the second value the transfer gives up before the reply that is held for 3000 ms;
    // 28 is curl's code for a timeout. The later value of 60 leaves room to remove the transfer by
    // hand.
    ASSERT_EQ(0, engine->set_timeouts(5, 1, 30000));
    const Done timed_out = recorder_.wait(download(*engine, server.url("/slow")));
    EXPECT_EQ(qh::HttpTask_Failed, timed_out.result);
    EXPECT_EQ(28, timed_out.network_code);

    ASSERT_EQ(0, engine->set_timeouts(5, 60, 30000));
    const int removed = download(*engine, server.url("/slow"));
    // Waits for the start so that the removal meets a running transfer and not one still in the
    // queue.
    ASSERT_TRUE(wait_until([&] { return recorder_.started(removed); }));
    // A timeout of 0 is refused with 6, and the transfer goes on as before, which the removal on
    // the next line depends on.
    EXPECT_EQ(6, engine->set_task_timeout(removed, 0));
    EXPECT_EQ(0, engine->remove_task(removed));
    EXPECT_EQ(qh::HttpTask_Removed, recorder_.wait(removed).result);
    // The engine forgets the task just after its completion callback returns.
    EXPECT_TRUE(wait_until([&] { return engine->get_record_count() == 0; }));
    // The answer 1 covers a task that has ended as well as one that never existed. It is certain
    // here just because the wait above has seen the record go.
    EXPECT_EQ(1, engine->remove_task(removed)) << "ended";
    EXPECT_EQ(1, engine->remove_task(12345)) << "unknown";
    engine->uninit();
    EXPECT_EQ(1u, recorder_.count(removed));
}

TEST_F(EngineTest, SpeedSharesFollowTheRunningDownloads) {
    TestHttpServer server;
    // The replies are held for 1500 ms so that the three downloads overlap while the shares are
    // read.
    server.set_handler([](const RecordedRequest&) { return stalled(1500); });
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    ASSERT_EQ(0, engine->set_recv_speed_limit(100));
    int64_t share = -1;
    ASSERT_EQ(0, engine->get_task_recv_speed_limit(&share));
    // Also guards the division: with no download running the total must not be divided by zero.
    EXPECT_EQ(100, share) << "no download runs: the whole total";
    std::vector<int> cookies;
    for (int i = 0; i < 2; ++i) cookies.push_back(download(*engine, server.url("/s")));
    // A caller without on_start counts as running all the same.
    qh::HttpTaskCallbacks completion_only = recorder_.callbacks();
    completion_only.on_start.clear();
    int cookie = -1;
    ASSERT_EQ(0, engine->add_download_to_memory_task(server.url("/s"), "", {}, completion_only, &cookie));
    cookies.push_back(cookie);
    // Polled because a download counts once the loop has started it, not when it is submitted.
    // With three running, 100 / 3 gives 33 in whole numbers.
    EXPECT_TRUE(wait_until([&] {
        engine->get_task_recv_speed_limit(&share);
        return share == 33;
    })) << share;
    // Here 2 / 3 would round down to 0, the same share that a total of 0 gives below. A small
    // limit is therefore raised to 1, even though three downloads at 1 together exceed the total
    // of 2.
    ASSERT_EQ(0, engine->set_recv_speed_limit(2));
    engine->get_task_recv_speed_limit(&share);
    EXPECT_EQ(1, share);
    ASSERT_EQ(0, engine->set_recv_speed_limit(0));
    engine->get_task_recv_speed_limit(&share);
    EXPECT_EQ(0, share);
    EXPECT_EQ(6, engine->get_task_send_speed_limit(nullptr));
    for (int cookie : cookies) EXPECT_EQ(qh::HttpTask_Succeed, recorder_.wait(cookie).result);
    engine->uninit();
}

TEST_F(EngineTest, AFifthLoopWaitsForOneOfFourWorkers) {
    // A loop belongs to a host and a port, so five servers on different ports give five loops.
    // Declared before the engine, the servers also outlive it.
    std::vector<std::unique_ptr<TestHttpServer>> servers;
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    std::vector<int> cookies;
    for (int i = 0; i < 5; ++i) {
        servers.emplace_back(new TestHttpServer());
        // Each reply takes 600 ms, which keeps the first four workers busy when the fifth loop
        // asks for one.
        servers.back()->set_handler([](const RecordedRequest&) { return stalled(600); });
        ASSERT_EQ(0, engine->add_host_curl_task("127.0.0.1", servers.back()->port()));
    }
    // Adding a pair that already has a loop is answered like a success and needs no worker more,
    // so a caller may repeat it freely.
    EXPECT_EQ(0, engine->add_host_curl_task("127.0.0.1", servers[0]->port())) << "already there";
    EXPECT_EQ(6, engine->add_host_curl_task("", 80));
    for (auto& server : servers) cookies.push_back(download(*engine, server->url("/w")));
    EXPECT_LE(engine->get_thread_count(), 4u);
    // The fifth transfer has to succeed too: the limit delays it until a worker is free and does
    // not turn it away.
    for (int cookie : cookies) EXPECT_EQ(qh::HttpTask_Succeed, recorder_.wait(cookie).result);
    EXPECT_FALSE(lines_with("HttpEngine::check_curl_task_run thread exceed limit 4").empty());
    engine->uninit();
    EXPECT_EQ(0u, engine->get_thread_count());
}

// A worker whose run has ended is joined at once, not by the next transfer
// or the teardown: a process that exits in between would leave it joinable.
TEST_F(EngineTest, AnEndedWorkerIsJoinedWithoutAnotherTransfer) {
    TestHttpServer server;
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    EXPECT_EQ(qh::HttpTask_Succeed, recorder_.wait(download(*engine, server.url("/bytes/10"))).result);
    // Checked before uninit, which would join the worker itself and so hide one that had been left
    // behind.
    EXPECT_TRUE(wait_until([&] { return engine->get_thread_count() == 0; })) << "still listed after its idle wait";
    engine->uninit();
}

// A body's block goes back to the pool when its transfer completes, a failed
// transfer's too, and waits there until a recycle with a shorter age frees
// it: nothing else keeps a block per transfer. Blocks are sized from
// Content-Length, in the pool's capacity classes.
TEST_F(EngineTest, BodyBlocksWaitInThePoolUntilARecycleFreesThem) {
    // The field body is the full length of the reply, sent is where the server cuts it off, and
    // capacity is the size of the block expected for it: 20000 bytes sit in 20480, and 100 bytes
    // in 16384.
    struct Case {
        const char* target;
        int status;
        size_t body;
        size_t sent;
        qh::HttpTaskResult result;
        int capacity;
    } cases[] = {
        {"/whole", 200, 20000, 20000, qh::HttpTask_Succeed, 20480},
        {"/cut", 200, 100000, 50000, qh::HttpTask_Failed, 100352},
        {"/missing", 404, 100, 100, qh::HttpTask_Failed, 16384},
    };
    TestHttpServer server;
    server.set_handler([&](const RecordedRequest& request) {
        ScriptedReply reply;
        for (const Case& c : cases) {
            if (request.target != c.target) continue;
            reply.status = c.status;
            reply.body = pattern_bytes(c.body);
            reply.truncate_at = c.sent;
        }
        return reply;
    });
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    int blocks = 0;
    // The three blocks add up to 20480 + 100352 + 16384 = 137216 bytes. The sum holds only if
    // /missing takes a block of its own class and does not borrow the larger one from /whole. The
    // cut transfer counts in full, as its block was sized for 100000 bytes though half of them
    // came.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, recorder_.wait(download(*engine, server.url(c.target))).result) << c.target;
        blocks += c.capacity;
    }
    int freed = -1;
    int kept = -1;
    // A block is let go just after its caller has been told.
    EXPECT_TRUE(wait_until([&] { return engine->recycle_memory_pool(600000, &freed, &kept) == 0 && kept == blocks; }))
        << "kept " << kept << " of " << blocks << " bytes";
    EXPECT_EQ(0, freed);
    // Makes the blocks older than the age of 5 passed next; without the pause the last one could
    // still be too young to be freed.
    qb::platform::sleep(20);
    ASSERT_EQ(0, engine->recycle_memory_pool(5, &freed, &kept));
    EXPECT_EQ(blocks, freed);
    EXPECT_EQ(0, kept);
    engine->uninit();
}

TEST_F(EngineTest, TeardownAnswersEveryCallerOnceAndLeavesNoThread) {
    TestHttpServer server;
    server.set_handler([](const RecordedRequest&) { return stalled(3000); });
    boost::shared_ptr<qh::HttpEngine> engine = fresh_engine();
    std::vector<int> cookies;
    for (int i = 0; i < 3; ++i) cookies.push_back(download(*engine, server.url("/long")));
    // Makes sure that at least one transfer is running, so teardown has to deal with transfers in
    // different states.
    ASSERT_TRUE(wait_until([&] { return recorder_.started(cookies[0]); }));
    // Queued behind the running ones, possibly never attached.
    for (int i = 0; i < 3; ++i) cookies.push_back(download(*engine, server.url("/queued")));
    // Called with replies still 3 seconds away. When it returns the worker threads have ended, and
    // the callers of unfinished transfers are answered with Failed, not with Removed, which is
    // kept for a removal by the caller.
    engine->uninit();
    EXPECT_EQ(0u, engine->get_thread_count());
    for (int cookie : cookies) {
        const Done done = recorder_.wait(cookie);
        EXPECT_EQ(qh::HttpTask_Failed, done.result) << cookie;
    }
    // A late second answer would come through the transfer loop as well.
    transfer_thread();
    for (int cookie : cookies) EXPECT_EQ(1u, recorder_.count(cookie)) << cookie;
    EXPECT_EQ(0u, engine->get_record_count());
}

TEST(HttpEngineHostKeyTest, HashOfHostAndPort) {
    // 5381, then h * 33 ^ c over "a:1".
    uint64_t h = 5381;
    // The port goes in as decimal text after a colon. Step by step: 5381 * 33 ^ 97 is 177604, then
    // with 58 it becomes 5860990, and with 49 it ends at 193412623.
    for (char c : std::string("a:1")) h = (h * 33) ^ static_cast<uint64_t>(c);
    EXPECT_EQ(h, qh::HttpEngine::host_key("a", 1));
    EXPECT_NE(qh::HttpEngine::host_key("a", 1), qh::HttpEngine::host_key("a", 2));
}

}  // namespace
}  // namespace qmd_test::http
