// The SDK core with the cookie jar full: the next transfers and the teardown
// stay prompt.
#include <future>

#include "base/http_cookie.h"
#include "tests/http/support/core_http_fixture.h"

namespace qmd_test::http {
namespace {

using JarTeardownTest = CoreHttpTest;

// 60 000 cookies, all of which would go to the one host: it lies 80 labels
// under "deep.test", and each cookie is for one of those 81 domains.
TEST_F(JarTeardownTest, TransfersAndTheTeardownStayPromptWithTheJarFull) {
    std::string host = "deep.test";
    std::vector<std::string> domains = {host};
    for (int level = 0; level < 80; ++level) domains.push_back(host = "a." + host);
    TestHttpServer server;
    server.set_handler([domains](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/hold") reply.stall_before_ms = 600000;
        const std::string round = request.target.substr(request.target.rfind('=') + 1);
        for (size_t i = 0; request.target.rfind("/set?round=", 0) == 0 && i < 1000; ++i)
            reply.headers.emplace_back(
                "Set-Cookie", "d" + round + "_" + std::to_string(i) + "=v; Domain=" + domains[i % domains.size()]);
        reply.body = "ok";
        return reply;
    });
    ASSERT_TRUE(pin_hosts({host}));
    const std::string root = "http://" + host + ":" + std::to_string(server.port());
    for (int round = 0; round < 60; ++round)
        ASSERT_EQ(qh::HttpTask_Succeed,
                  recorder_.wait(download(*engine_, root + "/set?round=" + std::to_string(round))).result)
            << round;
    EXPECT_EQ(qh::CookieJar::kMaxCookies, engine_->get_cookie_count());
    // One transfer holds the handle that carried the cookies, so that the
    // next ones start on a fresh handle; the teardown finds the held one
    // and one more under way.
    server.clear_requests();
    download(*engine_, root + "/hold");
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    for (int round = 0; round < 2; ++round) {
        const int cookie = download(*engine_, root + "/get");
        ASSERT_EQ(qh::HttpTask_Succeed, recorder_.wait(cookie).result);
        const std::vector<RecordedRequest> requests = server.requests();
        ASSERT_EQ(2u + round, requests.size());
        EXPECT_NE(std::string::npos, requests.back().header("Cookie").find("d59_999=v"));
    }
    download(*engine_, root + "/get");
    engine_.reset();
    auto stopped = std::async(std::launch::async, [] { plugin_sdk_uninit(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(kHangGuard));
}

}  // namespace
}  // namespace qmd_test::http
