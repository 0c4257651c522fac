/*
 * Drives a timer through an io_context to pin down its arming rules: what start refuses, what it
 * ignores, and when stop silences a callback. A test arms the timer, pumps the shared loop until a
 * condition holds, then often lets a short marker timer expire to show that nothing further fires.
 * Nearly all of this happens on the test's own thread; the last test gives the loop a thread of
 * its own and calls the timer from outside it.
 */
#include "base/async_timer.h"

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/hang_guard.h"

using com::pluginsystem::base::AsyncTimer;

namespace {

// The loop runs only inside run_until, on the test's thread, so every
// completion is observed in a known order.
class AsyncTimerTest : public ::testing::Test {
protected:
    boost::shared_ptr<AsyncTimer> make_timer() { return boost::make_shared<AsyncTimer>(loop_); }

    // Hang guard only; no assertion on how long it took.
    bool run_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + qmd_test::kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            // An io_context that has run out of work stays stopped, and later runs would return at
            // once without this restart.
            loop_.restart();
            // Running at most one handler per pass means done() is checked after each completion,
            // so a count can be caught at an exact value. The 50 ms bound returns control to the
            // deadline check even when only a 60 s wait is pending.
            loop_.run_one_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs the loop until a later single shot has fired, so anything that
    // was due before it has had its chance.
    void settle(int ms = 30) {
        bool fired = false;
        boost::shared_ptr<AsyncTimer> marker = make_timer();
        ASSERT_EQ(marker->start(ms, false, [&fired] { fired = true; }), 0);
        ASSERT_TRUE(run_until([&fired] { return fired; }));
    }

    // Each test gets a new fixture and so a new loop; a wait left pending cannot reach the next
    // test.
    boost::asio::io_context loop_;
};

}  // namespace

TEST_F(AsyncTimerTest, RefusesBadArguments) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    EXPECT_EQ(timer->start(0, false, [] {}), 1);
    EXPECT_EQ(timer->start(-5, true, [] {}), 1);
    // An empty function is refused at start, before it could be called on expiry.
    EXPECT_EQ(timer->start(10, false, boost::function<void()>()), 1);
    EXPECT_FALSE(timer->is_running());
}

TEST_F(AsyncTimerTest, SingleShotFiresOnceAndGoesIdle) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int fired = 0;
    ASSERT_EQ(timer->start(5, false, [&fired] { ++fired; }), 0);
    EXPECT_TRUE(timer->is_running());
    ASSERT_TRUE(run_until([&fired] { return fired == 1; }));
    EXPECT_FALSE(timer->is_running());
    settle();
    EXPECT_EQ(fired, 1);
}

TEST_F(AsyncTimerTest, RepeatingUntilTheCallbackStopsIt) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int fired = 0;
    ASSERT_EQ(timer->start(2, true,
                           [&] {
                               // Stopping from inside the callback must also prevent the next
                               // arming; at 2 ms intervals, the 30 ms settle leaves ample time for
                               // a fourth call.
                               if (++fired == 3) timer->stop();
                           }),
              0);
    ASSERT_TRUE(run_until([&fired] { return fired == 3; }));
    settle();
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->is_running());
}

TEST_F(AsyncTimerTest, StartWhileArmedKeepsTheFirstArming) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int first = 0, second = 0;
    ASSERT_EQ(timer->start(60000, false, [&first] { ++first; }), 0);
    // An ignored start still returns 0, so the result does not tell the caller whether its
    // callback was taken.
    EXPECT_EQ(timer->start(1, false, [&second] { ++second; }), 0);
    settle();
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(timer->is_running());
    timer->stop();

    // The first arming's expiry runs the first callback, not the one given
    // to the ignored start.
    ASSERT_EQ(timer->start(20, true, [&first] { ++first; }), 0);
    EXPECT_EQ(timer->start(1, false, [&second] { ++second; }), 0);
    // Summing both counters ends the wait whichever callback runs. With the first arming kept, two
    // 20 ms expiries give first = 2 and second = 0.
    ASSERT_TRUE(run_until([&] { return first + second >= 2; }));
    timer->stop();
    EXPECT_EQ(first, 2) << "it repeats: the repeat flag of the ignored start is ignored too";
    EXPECT_EQ(second, 0);
}

TEST_F(AsyncTimerTest, StopBeforeExpirySilencesAndStartArmsAgain) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int stopped = 0, restarted = 0;
    ASSERT_EQ(timer->start(5, false, [&stopped] { ++stopped; }), 0);
    EXPECT_EQ(timer->stop(), 0);
    EXPECT_FALSE(timer->is_running());
    ASSERT_EQ(timer->start(5, false, [&restarted] { ++restarted; }), 0);
    ASSERT_TRUE(run_until([&restarted] { return restarted == 1; }));
    settle();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(restarted, 1);
}

TEST_F(AsyncTimerTest, EarlierArmingNeverDisturbsALaterOne) {
    // The first arming expires while the loop is not running, so its
    // completion is already due when stop and the new start come.
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int early = 0, later = 0;
    ASSERT_EQ(timer->start(1, false, [&early] { ++early; }), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer->stop();
    ASSERT_EQ(timer->start(60000, false, [&later] { ++later; }), 0);
    settle();
    EXPECT_EQ(early, 0);
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(timer->is_running()) << "the stale completion must not mark the timer idle";
    // This start doubles as a probe: had the timer gone idle, it would arm for 1 ms and raise
    // later to 1 during settle.
    EXPECT_EQ(timer->start(1, false, [&later] { ++later; }), 0);
    settle();
    EXPECT_EQ(later, 0) << "still the 60 s arming";
    timer->stop();
}

TEST_F(AsyncTimerTest, SingleShotCallbackMayStartItAgain) {
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    int fired = 0;
    std::function<void()> again = [&] {
        // The timer must already count as idle when its single-shot callback runs, otherwise the
        // nested start would be ignored and fired would stay at 1.
        if (++fired == 1) {
            EXPECT_EQ(timer->start(3, false, again), 0);
        }
    };
    ASSERT_EQ(timer->start(3, false, again), 0);
    ASSERT_TRUE(run_until([&fired] { return fired == 2; }));
    settle();
    EXPECT_EQ(fired, 2);
}

TEST_F(AsyncTimerTest, PendingWaitKeepsADroppedTimerAlive) {
    int fired = 0;
    {
        // The test's only reference ends with this block, so the pending wait has to hold its own.
        boost::shared_ptr<AsyncTimer> timer = make_timer();
        ASSERT_EQ(timer->start(3, false, [&fired] { ++fired; }), 0);
    }
    ASSERT_TRUE(run_until([&fired] { return fired == 1; }));
}

TEST_F(AsyncTimerTest, StartAndStopFromAnotherThread) {
    // The loop runs on its own thread while a client thread starts and stops.
    auto guard = boost::asio::make_work_guard(loop_);
    std::thread runner([this] { loop_.run(); });
    boost::shared_ptr<AsyncTimer> timer = make_timer();
    std::atomic<int> fired{0};
    for (int i = 0; i < 200; ++i) {
        timer->start(1, true, [&fired] { ++fired; });
        if (i % 3 == 0) std::this_thread::yield();
        timer->stop();
    }
    std::atomic<bool> done{false};
    // After 200 start and stop rounds, one more single shot shows that the timer can still be
    // armed and fire.
    ASSERT_EQ(timer->start(1, false, [&done] { done = true; }), 0);
    EXPECT_TRUE(qmd_test::wait_until([&done] { return done.load(); }));
    guard.reset();
    loop_.stop();
    runner.join();
}
