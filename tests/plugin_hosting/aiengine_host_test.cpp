// The OCR service through the C interface against the AI-engine double in a
// real KorvaneHost: what the engine receives, what the client's callbacks
// get and on which thread, refusals, timeouts and a task-pipe restart.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system/aiengine_manager.h"
#include "solution/hostimpl/ocr_requests.h"
#include "tests/plugin_hosting/engine_fixture.h"
#include "tests/support/recorder.h"

namespace {

using com::pluginsystem::aiengine::OcrResult;
using com::pluginsystem::plugin::AIEngineManager;
using com::pluginsystem::plugin::OcrRequests;
using qmd_hosting_test::current_thread_name;
using qmd_test::Captured;

constexpr int kPluginId = 1003;
constexpr const char* kJournalVariable = "AIENGINE_DOUBLE_JOURNAL";

struct Result {
    int cookie;
    OcrResult record;
    std::string thread;
};

struct Results : qmd_test::Recorder<Result> {
    static Results& get() {
        static Results results;
        return results;
    }
    static void on_result(int cookie, const OcrResult* result) {
        get().add({cookie, result ? *result : OcrResult{}, current_thread_name()});
    }
};

class AIEngineHostTest : public qmd_hosting_test::EngineHostTest {
protected:
    void SetUp() override {
        EngineHostTest::SetUp();
        Results::get().clear();
        ASSERT_EQ(init({engine_record(kPluginId, QMD_AIENGINE_DOUBLE, "ai", "libaiengine.so")}), 0);
        engine_ = service<AIEngineManager>(kPluginId);
        ASSERT_NE(engine_, nullptr);
        // Once the host program serves with the engine loaded, what the
        // one-second waits meet is the engine's scripted behaviour.
        ocr("mode=sync");
        ASSERT_TRUE(Results::get().wait_for(1));
        Results::get().clear();
        engine_journal_.clear();
    }

    // Sends a request whose script is `input`; its cookie.
    int ocr(const std::string& input, bool flag_1 = false, bool flag_2 = false) {
        int cookie = 0;
        EXPECT_EQ(engine_->aiengine_ocr(input.c_str(), flag_1, flag_2, &cookie, &Results::on_result), 0);
        return cookie;
    }

    // Sets how the engine's later init and uninit behave (a request the
    // engine answers at once).
    void script_engine(const std::string& script) {
        const size_t before = Results::get().snapshot().size();
        ocr("mode=sync;" + script);
        ASSERT_TRUE(Results::get().wait_for(before + 1));
    }

    qmd_test::Journal engine_journal_{kJournalVariable};
    AIEngineManager* engine_ = nullptr;
};

TEST_F(AIEngineHostTest, EveryOperationReachesTheEngineAndAnswersTheClient) {
    EXPECT_EQ(engine_->aiengine_init(), 0);
    EXPECT_EQ(engine_journal_.lines_starting("ai_engine_init").size(), 1u);

    const int first = ocr("mode=sync;texts=one|two;code=3;boxes=1,2,3,4,5,6,7,8|-1,-2,-3,-4,-5,-6,-7,-8", true, false);
    EXPECT_GT(first, 0);
    ASSERT_TRUE(Results::get().wait_for(1));
    EXPECT_TRUE(engine_journal_.wait_for_line(
        "ai_engine_ocr input=mode=sync;texts=one|two;code=3;boxes=1,2,3,4,5,6,7,8|-1,-2,-3,-4,-5,-6,-7,-8 "
        "flag_1=1 flag_2=0"));
    const auto result = Results::get().snapshot()[0];
    EXPECT_EQ(result.cookie, first);
    EXPECT_EQ(result.thread, "plugin_host_ipc");
    EXPECT_EQ(result.record.texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(result.record.code, 3);
    ASSERT_EQ(result.record.boxes.size(), 2u);
    for (int corner = 0; corner < 4; ++corner) {
        EXPECT_EQ(result.record.boxes[0].corners[corner].x, 2 * corner + 1);
        EXPECT_EQ(result.record.boxes[0].corners[corner].y, 2 * corner + 2);
        EXPECT_EQ(result.record.boxes[1].corners[corner].x, -(2 * corner + 1));
        EXPECT_EQ(result.record.boxes[1].corners[corner].y, -(2 * corner + 2));
    }
    // The next request takes the next cookie.
    EXPECT_EQ(ocr("mode=sync", false, true), first + 1);
    EXPECT_TRUE(engine_journal_.wait_for_line("ai_engine_ocr input=mode=sync flag_1=0 flag_2=1"));

    EXPECT_EQ(engine_->aiengine_uninit(), 0);
    EXPECT_EQ(engine_journal_.lines_starting("ai_engine_uninit").size(), 1u);
    EXPECT_TRUE(Captured::get().wait_for_log("AIEnginePluginHost aiengine_ocr"));
    EXPECT_TRUE(
        Captured::get().wait_for_statistic("32|user_statistic::opstat|op=subprocess1003@#type=remote_ocr@#count=$1|"));
}

// However the engine reports, the client hears each request once, on the
// IPC thread; a result with nothing recognised still arrives.
TEST_F(AIEngineHostTest, ResultsOfEveryKindOfReportReachTheClient) {
    struct Case {
        const char* script;
        std::vector<std::string> texts;
        size_t boxes;
        int code;
    };
    const Case cases[] = {
        {"mode=sync;texts=inside", {"inside"}, 0, 0},
        {"mode=thread;texts=later;boxes=1,1,2,2,3,3,4,4;code=-9", {"later"}, 1, -9},
        {"mode=thread;delay_ms=30;texts=a|b|c", {"a", "b", "c"}, 0, 0},
        {"mode=early;texts=before", {"before"}, 0, 0},
        {"mode=sync;code=12", {}, 0, 12},
        {"mode=null", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Results::get().clear();
        const int cookie = ocr(c.script);
        ASSERT_TRUE(Results::get().wait_for(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing comes twice
        const auto results = Results::get().snapshot();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].cookie, cookie);
        EXPECT_EQ(results[0].thread, "plugin_host_ipc");
        EXPECT_EQ(results[0].record.texts, c.texts);
        EXPECT_EQ(results[0].record.boxes.size(), c.boxes);
        EXPECT_EQ(results[0].record.code, c.code);
    }
}

TEST_F(AIEngineHostTest, NullArgumentsAreRefusedWithoutSendingOrTakingACookie) {
    const int before = ocr("mode=sync");
    int cookie = -5;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"input", [&] { return engine_->aiengine_ocr(nullptr, false, false, &cookie, &Results::on_result); }},
        {"cookie", [&] { return engine_->aiengine_ocr("mode=sync", false, false, nullptr, &Results::on_result); }},
        {"callback", [&] { return engine_->aiengine_ocr("mode=sync", false, false, &cookie, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), 6) << c.name;
    EXPECT_EQ(cookie, -5);
    EXPECT_EQ(ocr("mode=sync"), before + 1);
    ASSERT_TRUE(Results::get().wait_for(2));
    EXPECT_EQ(engine_journal_.lines_starting("ai_engine_ocr").size(), 2u);
}

// Replies that come after the second (or never): the timeout value, and a
// late reply never taken for a later call's.
TEST_F(AIEngineHostTest, LateRepliesGiveTheTimeoutValueAndNeverAnswerALaterCall) {
    script_engine("init_result=7;init_delay_ms=1300;uninit_result=8;uninit_delay_ms=1300");
    EXPECT_EQ(engine_->aiengine_init(), 1000);
    EXPECT_EQ(engine_->aiengine_uninit(), 1000);
    // The engine is prompt again; the late 7 and 8 come first, then these.
    script_engine("init_result=17;init_delay_ms=0;uninit_result=18;uninit_delay_ms=0");
    EXPECT_EQ(engine_->aiengine_init(), 17);
    EXPECT_EQ(engine_->aiengine_uninit(), 18);

    script_engine("init_delay_ms=60000");
    EXPECT_EQ(engine_->aiengine_init(), 1000) << "never answered";
}

// A call waiting for the engine when the host program is lost ends with the
// no-answer value, not with what the call before it got.
TEST_F(AIEngineHostTest, WaitingCallOfALostHostGivesTheNoAnswerValue) {
    EXPECT_EQ(engine_->aiengine_init(), 0);
    script_engine("init_delay_ms=60000");
    EXPECT_EQ(call_while_losing_host(
                  kPluginId, [&] { return engine_journal_.lines_starting("ai_engine_init").size() >= 2; },
                  [&] { return engine_->aiengine_init(); }),
              1000);
}

// A result callback that throws is caught and logged on the IPC thread; the
// results after it still arrive.
TEST_F(AIEngineHostTest, ThrowingResultCallbackIsCaughtAndLaterResultsArrive) {
    const com::pluginsystem::plugin::AIEngineOcrCallback throwing = [](int cookie, const OcrResult* result) {
        Results::on_result(cookie, result);
        throw std::runtime_error("ocr boom");
    };
    int first = 0;
    int second = 0;
    EXPECT_EQ(engine_->aiengine_ocr("mode=sync;texts=one", false, false, &first, throwing), 0);
    EXPECT_EQ(engine_->aiengine_ocr("mode=thread;texts=two", false, false, &second, throwing), 0);
    ASSERT_TRUE(Results::get().wait_for(2));
    ASSERT_TRUE(qmd_test::wait_until(
        [&] { return Captured::get().count_logs("64 AIEnginePluginHost ocr callback exception[ocr boom]") == 2; }));
    std::set<int> cookies;
    for (const auto& result : Results::get().snapshot()) cookies.insert(result.cookie);
    EXPECT_EQ(cookies, (std::set<int>{first, second}));
    EXPECT_EQ(engine_->aiengine_init(), 0);
}

// A caller waiting for its reply holds no lock the other operations take:
// a request made meanwhile from another thread is sent at once.
TEST_F(AIEngineHostTest, OtherOperationsGoOnWhileACallWaitsForItsReply) {
    script_engine("init_delay_ms=1300");
    Results::get().clear();
    std::atomic<bool> init_returned{false};
    auto waiting = std::async(std::launch::async, [&] {
        engine_->aiengine_init();
        init_returned = true;
    });
    ASSERT_TRUE(engine_journal_.wait_for_count("ai_engine_init", 1));
    ocr("mode=sync;texts=meanwhile");
    EXPECT_FALSE(init_returned) << "the request waited for the other call's wait";
    waiting.wait();
    ASSERT_TRUE(Results::get().wait_for(1));
    EXPECT_EQ(Results::get().snapshot()[0].record.texts, std::vector<std::string>{"meanwhile"});
}

// A lost host leaves the client's object unbound: refusals, nothing sent.
TEST_F(AIEngineHostTest, UnboundRemoteRefusesEveryOperation) {
    EXPECT_EQ(engine_->aiengine_init(), 0);
    ocr("mode=never");
    ASSERT_TRUE(engine_journal_.wait_for_count("ai_engine_ocr", 1));
    lose_host(kPluginId);
    engine_journal_.clear();
    int cookie = 0;
    EXPECT_EQ(engine_->aiengine_init(), 1000);
    EXPECT_EQ(engine_->aiengine_uninit(), 1000);
    EXPECT_EQ(engine_->aiengine_ocr("mode=sync", false, false, &cookie, &Results::on_result), 6);
    EXPECT_EQ(cookie, 0);
    EXPECT_TRUE(engine_journal_.lines().empty());
    EXPECT_TRUE(Results::get().snapshot().empty()) << "the lost request is not answered";

    // The next request for the service starts a new host that serves.
    AIEngineManager* again = service<AIEngineManager>(kPluginId);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, engine_);
    // Its first answer may take longer than the one-second wait on a loaded machine.
    EXPECT_TRUE(qmd_test::wait_until([&] { return again->aiengine_init() == 0; }));
}

// A second task pipe sent over the bootstrap pipe: the SDK sees its task pipe
// close while the host lives, sends a new one, and the service works on it.
TEST_F(AIEngineHostTest, TaskPipeRestartKeepsTheServiceWorking) {
    EXPECT_EQ(engine_->aiengine_init(), 0);
    ocr("mode=never");
    ASSERT_TRUE(engine_journal_.wait_for_count("ai_engine_ocr", 1));
    provoke_task_pipe_restart(engine_, kPluginId);
    ASSERT_TRUE(qmd_test::wait_until([&] { return engine_->aiengine_init() == 0; }));
    const int cookie = ocr("mode=sync;texts=after");
    ASSERT_TRUE(Results::get().wait_for(1));
    const auto results = Results::get().snapshot();
    ASSERT_EQ(results.size(), 1u) << "the request before the restart is never answered";
    EXPECT_EQ(results[0].cookie, cookie);
    EXPECT_EQ(results[0].record.texts, std::vector<std::string>{"after"});
}

TEST(OcrCookieTest, NextCookieWrapsToOneAndSkipsThoseTaken) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t last;
        std::set<int32_t> taken;
        int32_t next;
    };
    const Case cases[] = {
        {0, {}, 1},     {1, {}, 2}, {kMax - 1, {}, kMax}, {kMax, {}, 1}, {kMax, {1, 2}, 3}, {kMax - 1, {kMax, 1}, 2},
        {5, {6, 7}, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            com::pluginsystem::plugin::next_cookie(c.last, [&](int32_t cookie) { return c.taken.count(cookie) != 0; }),
            c.next)
            << "after " << c.last;
    }
}

// A reply's cookie is 64-bit on the wire: only a pending one finds a
// callback, once; a host's unload drops its own requests only.
TEST(OcrRequestsTest, RepliesFindOnlyPendingCookiesAndUnloadDropsTheHostsOwn) {
    OcrRequests requests;
    const auto callback = &Results::on_result;
    const int32_t first = requests.add(callback, 1);
    const int32_t second = requests.add(callback, 2);
    for (int64_t stray : {int64_t{0}, int64_t{-1}, int64_t{first} + (int64_t{1} << 32), int64_t{second} + 1})
        EXPECT_EQ(requests.take(stray), nullptr) << stray;
    EXPECT_EQ(requests.take(first), callback);
    EXPECT_EQ(requests.take(first), nullptr) << "answered once";
    requests.add(callback, 1);
    requests.drop_host(1);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.take(second), callback);
}

}  // namespace
