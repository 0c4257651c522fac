// The speech service through the C interface against the speech double in
// a real KorvaneHost: what the engine receives, the notifications in order
// on the IPC thread, refusals, timeouts, the callback pipe, a task-pipe
// restart and the end of delivery at asr_uninit.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system/asr_manager.h"
#include "tests/plugin_hosting/engine_fixture.h"
#include "tests/support/recorder.h"

namespace {

using com::pluginsystem::asr::SPEECHCAPTURENOTIFY;
using com::pluginsystem::plugin::AsrManager;
using qmd_hosting_test::current_thread_name;
using qmd_test::Captured;

constexpr int kPluginId = 1004;
constexpr const char* kJournalVariable = "ASR_DOUBLE_JOURNAL";

struct Notification {
    int kind;
    std::string text;
    std::string thread;
};

// What the client's callback received; `hook` runs inside the callback.
struct Notifications : qmd_test::Recorder<Notification> {
    static Notifications& get() {
        static Notifications notifications;
        return notifications;
    }
    static void on_result(SPEECHCAPTURENOTIFY kind, const char* text) {
        get().add({kind, text ? text : "(null)", current_thread_name()});
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(get().hook_mutex);
            hook = get().hook;
        }
        if (hook) hook();
    }
    void set_hook(std::function<void()> run) {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = std::move(run);
    }
    void reset() {
        clear();
        set_hook(nullptr);
    }
    std::mutex hook_mutex;
    std::function<void()> hook;
};

class AsrHostTest : public qmd_hosting_test::EngineHostTest {
protected:
    void SetUp() override {
        EngineHostTest::SetUp();
        Notifications::get().reset();
        ASSERT_EQ(init({engine_record(kPluginId, QMD_ASR_DOUBLE, "asr", "libasr.so")}), 0);
        asr_ = service<AsrManager>(kPluginId);
        ASSERT_NE(asr_, nullptr);
        // Once the host program serves with the engine loaded, what the
        // one-second waits meet is the engine's scripted behaviour.
        asr_->asr_start_recognition("");
        ASSERT_TRUE(engine_journal_.wait_for_count("StartSpeechCapture", 1));
        engine_journal_.clear();
    }
    void TearDown() override {
        EngineHostTest::TearDown();
        Notifications::get().reset();
    }

    // The engine sends `events` ("kind:text|..."); returns once it has.
    void send_events(const std::string& events) {
        const size_t sent = journal_lines("events sent=");
        EXPECT_EQ(asr_->asr_start_recognition(("events=" + events).c_str()), 0);
        ASSERT_TRUE(engine_journal_.wait_for_count("events sent=", sent + 1));
    }
    size_t journal_lines(const std::string& prefix) { return engine_journal_.lines_starting(prefix).size(); }

    qmd_test::Journal engine_journal_{kJournalVariable};
    AsrManager* asr_ = nullptr;
};

TEST_F(AsrHostTest, EveryOperationReachesTheEngineAndEventsComeInOrderOnTheIpcThread) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    EXPECT_TRUE(engine_journal_.wait_for_line("InitSDK callback=1"));
    EXPECT_EQ(asr_->asr_start_recognition("events=1:hello|2:no speech|0:a log line|1:"), 0);
    EXPECT_TRUE(engine_journal_.wait_for_line("StartSpeechCapture param=events=1:hello|2:no speech|0:a log line|1:"));
    ASSERT_TRUE(Notifications::get().wait_for(4));
    const auto notifications = Notifications::get().snapshot();
    ASSERT_EQ(notifications.size(), 4u);
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "hello"}, {2, "no speech"}, {0, "a log line"}, {1, ""}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notifications[i].kind, expected[i].first) << i;
        EXPECT_EQ(notifications[i].text, expected[i].second) << i;
        EXPECT_EQ(notifications[i].thread, "plugin_host_ipc") << i;
    }
    EXPECT_EQ(asr_->asr_stop_recognition(), 0);
    EXPECT_EQ(journal_lines("StopSpeechCapture"), 1u);
    EXPECT_EQ(asr_->asr_uninit(), 0);
    EXPECT_EQ(journal_lines("UnInitSDK"), 1u);
}

// The engine's results pass through, except start's, which is always 0.
TEST_F(AsrHostTest, ResultsOfTheEngineReachTheClient) {
    EXPECT_EQ(asr_->asr_start_recognition("result=5;init_result=-3;stop_result=9;uninit_result=1000"), 0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), -3);
    EXPECT_EQ(asr_->asr_stop_recognition(), 9);
    EXPECT_EQ(asr_->asr_uninit(), 1000);
    EXPECT_EQ(asr_->asr_start_recognition("result=-1"), 0);
}

TEST_F(AsrHostTest, NullParameterIsRefusedWithoutSending) {
    EXPECT_EQ(asr_->asr_start_recognition(nullptr), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ solution/hostimpl/asr_plugin_host("));
    EXPECT_EQ(asr_->asr_stop_recognition(), 0);
    EXPECT_EQ(journal_lines("StartSpeechCapture"), 0u);
}

// Replies that come after the second: the timeout values (start: 0), a late
// reply never taken for a later call's, and a late init still opens the
// callback pipe.
TEST_F(AsrHostTest, LateRepliesGiveTheTimeoutValues) {
    EXPECT_EQ(asr_->asr_start_recognition("init_result=4;init_delay_ms=1300;stop_result=5;stop_delay_ms=1300;"
                                          "uninit_result=6;uninit_delay_ms=1300"),
              0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 1000);
    EXPECT_EQ(asr_->asr_stop_recognition(), 1000);
    EXPECT_EQ(asr_->asr_start_recognition("delay_ms=1300;result=3"), 0);
    EXPECT_EQ(asr_->asr_uninit(), 1000);
    EXPECT_EQ(asr_->asr_start_recognition("init_result=14;init_delay_ms=0;stop_result=15;stop_delay_ms=0;"
                                          "uninit_result=16;uninit_delay_ms=0"),
              0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 14);
    EXPECT_EQ(asr_->asr_stop_recognition(), 15);
    send_events("1:after");
    ASSERT_TRUE(Notifications::get().wait_for(1));
    EXPECT_EQ(Notifications::get().snapshot()[0].text, "after");
    EXPECT_EQ(asr_->asr_uninit(), 16);
}

// An engine that never answers: each waiting call gives its no-answer value
// (start: 0), and nothing reaches the client.
TEST_F(AsrHostTest, UnansweredCallsGiveTheNoAnswerValues) {
    EXPECT_EQ(asr_->asr_start_recognition("init_delay_ms=60000;stop_delay_ms=60000;uninit_delay_ms=60000"), 0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 1000);
    EXPECT_EQ(asr_->asr_stop_recognition(), 1000);
    EXPECT_EQ(asr_->asr_start_recognition("events=1:never"), 0);
    EXPECT_EQ(asr_->asr_uninit(), 1000);
    EXPECT_EQ(Notifications::get().count(), 0u);
}

// A call waiting for the engine when the host program is lost ends with the
// no-answer value, not with what the call before it got.
TEST_F(AsrHostTest, WaitingCallOfALostHostGivesTheNoAnswerValue) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    EXPECT_EQ(asr_->asr_stop_recognition(), 0);
    EXPECT_EQ(asr_->asr_start_recognition("stop_delay_ms=60000"), 0);
    EXPECT_EQ(call_while_losing_host(
                  kPluginId, [&] { return journal_lines("StopSpeechCapture") >= 2; },
                  [&] { return asr_->asr_stop_recognition(); }),
              1000);
}

// The library torn down while asr_init waits for the engine: the call ends
// with its no-answer value and touches no freed host after its wait. On one
// CPU the teardown runs on ahead of the woken call.
TEST_F(AsrHostTest, UninitWhileInitWaitsEndsTheCallWithTheNoAnswerValue) {
    EXPECT_EQ(asr_->asr_start_recognition("init_delay_ms=60000"), 0);
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    std::future<int> init = std::async(std::launch::async, [&] { return asr_->asr_init(&Notifications::on_result); });
    EXPECT_TRUE(engine_journal_.wait_for_count("InitSDK", 1));
    EXPECT_EQ(plugin_sdk_uninit(), 0);
    initialised_ = false;
    EXPECT_EQ(init.get(), 1000);
    sched_setaffinity(0, sizeof(before), &before);
}

TEST_F(AsrHostTest, LateInitStillOpensTheCallbackPipe) {
    EXPECT_EQ(asr_->asr_start_recognition("init_delay_ms=1300"), 0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 1000);
    send_events("1:heard");
    ASSERT_TRUE(Notifications::get().wait_for(1));
    EXPECT_EQ(Notifications::get().snapshot()[0].text, "heard");
}

// Each asr_init opens a new callback pipe in place of the last: events
// arrive once, not once per pipe.
TEST_F(AsrHostTest, SecondInitReplacesTheCallbackPipe) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    send_events("1:a|1:b");
    ASSERT_TRUE(Notifications::get().wait_for(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Notifications::get().count(), 2u);
}

// A result callback that throws is caught and logged on the IPC thread; the
// events after it still arrive, in order.
TEST_F(AsrHostTest, ThrowingCallbackIsCaughtAndLaterEventsArrive) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    Notifications::get().set_hook([] { throw std::runtime_error("speech boom"); });
    send_events("1:a|2:b");
    ASSERT_TRUE(Notifications::get().wait_for(2));
    ASSERT_TRUE(qmd_test::wait_until(
        [&] { return Captured::get().count_logs("64 AsrPluginHost result callback exception[speech boom]") == 2; }));
    const auto notifications = Notifications::get().snapshot();
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].text, "a");
    EXPECT_EQ(notifications[1].text, "b");
    EXPECT_EQ(asr_->asr_stop_recognition(), 0);
}

TEST_F(AsrHostTest, UnboundRemoteRefusesEveryOperation) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    lose_host(kPluginId);
    engine_journal_.clear();
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 1000);
    EXPECT_EQ(asr_->asr_stop_recognition(), 1000);
    EXPECT_EQ(asr_->asr_start_recognition("events=1:x"), 0);
    EXPECT_EQ(asr_->asr_uninit(), 1000);
    EXPECT_TRUE(engine_journal_.lines().empty());
}

// After a restart the host program has dropped the callback pipe: events
// stop silently until asr_init opens a new one.
TEST_F(AsrHostTest, TaskPipeRestartStopsEventsUntilTheNextInit) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    provoke_task_pipe_restart(asr_, kPluginId);
    // The new pipe serves; the engine's events go nowhere.
    ASSERT_TRUE(qmd_test::wait_until([&] { return asr_->asr_stop_recognition() == 0; }));
    send_events("1:lost");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Notifications::get().count(), 0u);
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    send_events("1:back");
    ASSERT_TRUE(Notifications::get().wait_for(1));
    EXPECT_EQ(Notifications::get().snapshot()[0].text, "back");
}

// A notification being delivered when asr_uninit is called has ended
// before asr_uninit returns, even when that takes longer than the reply's
// wait; later ones are dropped.
TEST_F(AsrHostTest, NoNotificationAfterUninitHasReturned) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    std::atomic<bool> in_callback{false};
    std::atomic<bool> ended{false};
    Notifications::get().set_hook([&] {
        if (in_callback.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        ended = true;
    });
    send_events("1:slow|1:dropped");
    ASSERT_TRUE(qmd_test::wait_until([&] { return in_callback.load(); }));
    EXPECT_EQ(asr_->asr_uninit(), 0);
    EXPECT_TRUE(ended) << "the delivery in flight outlived asr_uninit";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Notifications::get().count(), 1u);
}

// Called from the callback itself, asr_uninit does not wait for its own
// delivery (it would never end); it returns at its deadline, as its reply
// can only come on the thread it blocks, and nothing is delivered after it.
TEST_F(AsrHostTest, UninitFromTheCallbackReturnsAndEndsDelivery) {
    EXPECT_EQ(asr_->asr_init(&Notifications::on_result), 0);
    std::atomic<int> uninit_result{-1};
    AsrManager* asr = asr_;
    Notifications::get().set_hook([&, asr] {
        int expected = -1;
        if (uninit_result.compare_exchange_strong(expected, -2)) uninit_result = asr->asr_uninit();
    });
    send_events("1:first|1:second|1:third");
    ASSERT_TRUE(qmd_test::wait_until([&] { return uninit_result >= 0; }));
    EXPECT_EQ(uninit_result, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Notifications::get().count(), 1u);
}

}  // namespace
