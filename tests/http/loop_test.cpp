// The curl loop: runs, load, the attachment cap, duplicate cookies, idle
// handles and what its destructor completes.
#include <algorithm>
#include <atomic>

#include "base/http_curl_define.h"
#include "base/http_curl_easy.h"
#include "base/platform_api_linux.h"
#include "tests/http/support/transfer_fixture.h"

namespace qmd_test::http {
namespace {

using qh::HttpTask_Failed;
using qh::HttpTask_Succeed;

// Posts download commands to a curl loop and checks the completion each one ends with, found by
// the command's cookie. The tests share a pattern: set up the server's reply, post, wait for the
// completion, and read the loop's counters after wait_idle, since they still move while a run is
// under way. Further tests change the loop's limits and timeouts, stop it, or destroy it with work
// still held.
TEST_F(TransferTest, HundredsOfConcurrentTransfers) {
    std::vector<boost::shared_ptr<qh::AddTransTaskDownloadToMemoryCmd>> cmds;
    for (int i = 0; i < 300; ++i) {
        const size_t size = 1000 + static_cast<size_t>(i) * 97;
        // A third of the transfers, 100 of 300, go over TLS, so both kinds are mixed in the same
        // loop.
        TestHttpServer& target = i % 3 == 0 ? tls_server : server;
        cmds.push_back(download(target.url("/bytes/" + std::to_string(size))));
        loop.post(cmds.back());
    }
    // Completions may arrive in any order; waiting by cookie pairs each with its own size, from
    // 1000 bytes up to 1000 + 299 * 97 = 30003.
    for (size_t i = 0; i < cmds.size(); ++i) {
        const Completion done = loop.wait(cmds[i]->_cookie);
        ASSERT_EQ(HttpTask_Succeed, done.result) << i << " network " << done.network_code;
        EXPECT_EQ(pattern_bytes(1000 + i * 97), done.body) << i;
    }
    loop.wait_idle();
    EXPECT_EQ(0u, loop.task().get_running_count());
    EXPECT_EQ(0u, loop.task().get_complete_count());
    EXPECT_GE(loop.task().get_idle_easy_count(), 1u);
    EXPECT_LE(loop.task().get_idle_easy_count(), 300u);
    // A second wave within one run reuses one handle and one connection
    // (a run's connections end with the run).
    const size_t connections = server.connection_count();
    // Each get ends before the next begins, so twenty transfers need just one new connection.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpTask_Succeed, get(server.url("/bytes/10")).result);
    EXPECT_EQ(connections + 1, server.connection_count());
}

TEST_F(TransferTest, AttachmentCapHoldsTheRestBack) {
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    server.set_handler([&](const RecordedRequest&) {
        const int now = ++active;
        int seen = most.load();
        // Raises the maximum without losing a higher value from another thread: a failed exchange
        // reloads seen, and the loop ends once seen is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        // Holding each request for 50 ms makes transfers overlap, so that a loop ignoring the cap
        // would show more than two here.
        com::pluginsystem::base::platform::sleep(50);
        --active;
        ScriptedReply reply;
        reply.body = "x";
        return reply;
    });
    // Zero is refused with code 6; the limit of 2 is then accepted before anything is posted.
    ASSERT_EQ(6, loop.task().set_max_trans_count(0));
    ASSERT_EQ(0, loop.task().set_max_trans_count(2));
    std::vector<int> cookies;
    for (int i = 0; i < 7; ++i) {
        auto cmd = download(server.url("/held"));
        cookies.push_back(cmd->_cookie);
        loop.post(cmd);
    }
    for (int cookie : cookies) EXPECT_EQ(HttpTask_Succeed, loop.wait(cookie).result);
    EXPECT_LE(most.load(), 2);
}

TEST_F(TransferTest, SecondTransferUnderARunningCookieIsRefused) {
    server.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        // The stall keeps the first transfer running while the second command with its cookie is
        // handled.
        reply.stall_before_ms = 300;
        reply.body = "first";
        return reply;
    });
    auto first = download(server.url("/a"));
    auto second = boost::make_shared<qh::AddTransTaskDownloadToMemoryCmd>(first->_cookie, server.url("/b"), "",
                                                                          std::vector<std::string>{});
    // The first command must be queued ahead of the second, or the wrong one would be refused.
    loop.task().post_cmd(first);
    loop.post(second);
    const Completion done = loop.wait(first->_cookie);
    // The refusal comes first and is what the harness keeps; the first
    // transfer then completes under the same cookie.
    EXPECT_EQ(HttpTask_Failed, done.result);
    EXPECT_EQ(0, done.http_code);
    EXPECT_EQ(16, done.network_code);
    EXPECT_EQ(qh::HttpLocal_Loop_Refused, done.local_code);
    while (loop.completion_count(first->_cookie) < 2) com::pluginsystem::base::platform::sleep(5);
    // Checked after both completions, so the count is final: the refused transfer never reached
    // the server.
    EXPECT_EQ(1u, server.requests().size());
}

TEST_F(TransferTest, RunsEndWhenIdleAndOnStop) {
    // The third value is the idle wait in milliseconds; 50 lets the run end soon after its last
    // transfer.
    loop.task().set_timeout(0, 0, 50);
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/bytes/1")).result);
    loop.wait_idle();
    EXPECT_FALSE(loop.task().has_work());
    // An empty queue: the run ends at once.
    EXPECT_EQ(0, loop.task().run());

    // A long idle wait ends at once on stop, and no later run starts.
    loop.task().set_timeout(0, 0, 600000);
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/bytes/1")).result);
    // Without the stop, wait_idle would sit through the idle wait of ten minutes.
    loop.task().stop();
    loop.wait_idle();
    loop.task().post_cmd(download(server.url("/bytes/1")));
    // A command posted after the stop does not count as work, so nothing asks for another run.
    EXPECT_FALSE(loop.task().has_work());
}

TEST_F(TransferTest, IdleHandlesAreReapedByAge) {
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/bytes/1")).result);
    loop.wait_idle();
    ASSERT_EQ(1u, loop.task().get_idle_easy_count());
    // The argument is an age in milliseconds: the handle is far younger than 600000 and stays,
    // then after a sleep of 20 it is older than 5 and goes.
    loop.task().check_idle_easy(600000);
    EXPECT_EQ(1u, loop.task().get_idle_easy_count());
    com::pluginsystem::base::platform::sleep(20);
    loop.task().check_idle_easy(5);
    EXPECT_EQ(0u, loop.task().get_idle_easy_count());
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/bytes/1")).result);
}

TEST_F(TransferTest, DestroyedLoopCompletesWhatItHolds) {
    server.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        reply.stall_before_ms = 60000;
        return reply;
    });
    // With one slot taken by the stalled transfer, the next two commands stay queued until the
    // loop is destroyed.
    loop.task().set_max_trans_count(1);
    auto running = download(server.url("/stall"));
    loop.post(running);
    ASSERT_TRUE(loop.wait_started(running->_cookie));
    auto queued1 = download(server.url("/q1"));
    auto queued2 = download(server.url("/q2"));
    loop.post(queued1);
    loop.post(queued2);
    while (server.requests().empty()) com::pluginsystem::base::platform::sleep(5);
    // The started transfer has reached the server by now, so destruction meets both kinds of work.
    // Queued commands complete with CURLE_FAILED_INIT, the running one with
    // CURLE_ABORTED_BY_CALLBACK.
    loop.destroy_task();
    for (const auto& cmd : {queued1, queued2}) {
        const Completion done = loop.wait(cmd->_cookie);
        EXPECT_EQ(HttpTask_Failed, done.result);
        EXPECT_EQ(0, done.http_code);
        EXPECT_EQ(CURLE_FAILED_INIT, done.network_code);
        EXPECT_EQ(0, done.local_code);
    }
    const Completion aborted = loop.wait(running->_cookie);
    EXPECT_EQ(HttpTask_Failed, aborted.result);
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, aborted.network_code);
}

}  // namespace
}  // namespace qmd_test::http
