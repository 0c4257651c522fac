/*
 * Follows log lines and statistic records from the logging calls through the logic loop to the
 * installed callbacks, and checks what arrives, where and in which order. The callbacks are plain
 * functions, so they reach the current test's Received through g_received, which the fixture sets
 * before a test and clears after it. Delivery is asynchronous: a test that compares lines calls
 * sync(), which logs a marker and waits for it, or waits for a job or promise of its own. Delivery
 * needs both running loops and an installed callback, so tests set up both before they expect a
 * line.
 */
#include "base/log_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/message_loop_manager.h"
#include "tests/support/hang_guard.h"
#include "tests/support/logic_loop_gate.h"

namespace {

namespace messageloop = com::pluginsystem::base::messageloop;

using qmd_test::kHangGuard;
// Must differ from every line the tests log, because sync() finds its place by an exact match with
// this text.
const char kMarker[] = "--marker--";

// What the installed callbacks saw; the callbacks are plain function pointers.
struct Received {
    // Guards the lists, the levels and the thread id. The two atomics are left out because
    // record_line() touches them outside the lock.
    std::mutex mutex;
    // Signalled for lines only. A statistic record does not wake a waiter, so tests wait for a
    // line logged after it.
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> second_lines;
    std::vector<std::vector<std::string>> statistics;
    // One entry for each line of either list, in order of arrival. sync() removes markers from the
    // lines but leaves their levels here.
    std::vector<int> levels;
    std::thread::id thread;
    // Number of threads now in record_line(). An old value other than 0 on entry means that two
    // callbacks ran at once.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};
// Callbacks use this without a null check, so it has to stay set for as long as the logic loop can
// still deliver.
Received* g_received = nullptr;

// Common body of the line callbacks; `list` selects where the text goes. The counter is raised
// before the mutex is taken, since behind the mutex two callbacks could never be seen together.
void record_line(std::vector<std::string> Received::*list, PluginSDKLogClass level, const char* text, int length) {
    if (g_received->inside.fetch_add(1) != 0) g_received->overlapped = true;
    {
        std::lock_guard<std::mutex> lock(g_received->mutex);
        (g_received->*list).emplace_back(text, static_cast<size_t>(length));
        g_received->levels.push_back(level);
        g_received->thread = std::this_thread::get_id();
    }
    // Notifies after the lock is released, so that the woken test can take the mutex at once.
    g_received->changed.notify_all();
    g_received->inside.fetch_sub(1);
}

// Also checks that each text ends in a NUL at exactly `length`, so the length does not count the
// terminator.
void on_log(PluginSDKLogClass level, const char* text, int length) {
    EXPECT_EQ(static_cast<size_t>(length), strlen(text));
    record_line(&Received::lines, level, text, length);
}

// Writes to a list of its own, so that a test can tell which callback was installed when a line
// was delivered.
void on_log_second(PluginSDKLogClass level, const char* text, int length) {
    record_line(&Received::second_lines, level, text, length);
}

// Stores the level as decimal text before the three texts, so a whole record compares as one
// vector of four strings.
void on_statistic(PluginSDKLogClass level, const char* t1, int l1, const char* t2, int l2, const char* t3, int l3) {
    std::lock_guard<std::mutex> lock(g_received->mutex);
    g_received->statistics.push_back(
        {std::to_string(level), std::string(t1, l1), std::string(t2, l2), std::string(t3, l3)});
}

class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override { g_received = &received_; }
    // Logging ends first, then the loops, and g_received is cleared last because a callback may
    // still be using it until the loops are down. Both steps repeat until nothing is left, however
    // many starts the test made.
    void TearDown() override {
        while (g_object_log_manager().get_object()) set_internal_log_callback(nullptr, nullptr, nullptr);
        while (messageloop::message_loop_manager()) messageloop::uninitialize();
        g_received = nullptr;
    }

    // Lines that arrived at `list` before a marker logged now; the logic loop
    // runs lines in posting order.
    std::vector<std::string> sync(std::vector<std::string> Received::*list = &Received::lines) {
        // The marker takes the same way as any other line. With the loops down, or with a callback
        // that does not record into `list`, it never arrives and the wait below fails after
        // kHangGuard.
        internal_log(PluginSDKLog_Info, "%s", kMarker);
        std::unique_lock<std::mutex> lock(received_.mutex);
        auto& lines = received_.*list;
        auto marker = lines.end();
        // The search is repeated inside the predicate because a new line may reallocate the vector
        // while the lock is released, which invalidates older iterators.
        EXPECT_TRUE(received_.changed.wait_for(lock, kHangGuard, [&] {
            marker = std::find(lines.begin(), lines.end(), kMarker);
            return marker != lines.end();
        }));
        std::vector<std::string> before(lines.begin(), marker);
        // Removes the marker too, so the next sync() starts behind it: {"a", marker, "b"} returns
        // {"a"} and leaves {"b"}. After a timeout the marker is end(), and the erase must not step
        // past it.
        lines.erase(lines.begin(), marker == lines.end() ? marker : marker + 1);
        return before;
    }

    Received received_;
};

// A return of 0 means that no one took the line, which is the case while no manager exists.
TEST_F(LogManagerTest, NothingIsHandedOverBeforeLoggingStarts) {
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "early %d", 1), 0);
    EXPECT_EQ(statistic_log(PluginSDKLog_Detail, "a", "b", "c"), 0);
    EXPECT_FALSE(LogManager::current());
}

TEST_F(LogManagerTest, LinesReachTheCallbackOnTheLogicLoopInOrder) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, "ignored");
    EXPECT_EQ(internal_log(PluginSDKLog_Warning, "HttpDns::add_domain[%s] success", "a.example"), 1);
    EXPECT_EQ(internal_log(PluginSDKLog_Error, "code=%d", 6), 1);
    EXPECT_EQ(sync(), (std::vector<std::string>{"HttpDns::add_domain[a.example] success", "code=6"}));

    // A job posted straight to the logic loop reports that loop's thread id, to compare with the
    // thread the callback ran on.
    std::promise<std::thread::id> logic_thread;
    boost::asio::post(*messageloop::message_loop_manager()->get_logic_ios(),
                      [&] { logic_thread.set_value(std::this_thread::get_id()); });
    auto logic_id = logic_thread.get_future().get();
    std::lock_guard<std::mutex> lock(received_.mutex);
    EXPECT_EQ(received_.thread, logic_id);
    // The marker's level is still in the list at index 2, so the two test lines are read by index
    // and not from the back.
    EXPECT_EQ(received_.levels[0], PluginSDKLog_Warning);
    EXPECT_EQ(received_.levels[1], PluginSDKLog_Error);
}

// Cutting is not a failure: 3000 characters go in, the call still returns 1 and the first 2047
// arrive. on_log checks that the length handed over is that of the cut text.
TEST_F(LogManagerTest, LongTextIsCutAt2047Bytes) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    const std::string long_text(3000, 'x');
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "%s", long_text.c_str()), 1);
    auto lines = sync();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], long_text.substr(0, 2047));
}

// A return of 1 says that a manager exists and took the line, not that it will be delivered. The
// empty sync() results show that such a line is not kept for the next start of the loops, while
// the callback itself stays installed across a stop.
TEST_F(LogManagerTest, LinesLoggedWhileTheLoopsAreDownAreAcceptedAndDropped) {
    set_internal_log_callback(&on_log, nullptr, nullptr);
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "before loops"), 1);
    ASSERT_TRUE(messageloop::initialize());
    EXPECT_TRUE(sync().empty());

    messageloop::uninitialize();
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "after loops"), 1);
    ASSERT_TRUE(messageloop::initialize());
    EXPECT_TRUE(sync().empty());
}

// Unlike starts of the message loops, starts of logging are not counted: the second one changes
// the callbacks of the same manager, and a single stop ends it.
TEST_F(LogManagerTest, SecondStartReplacesTheCallbacksAndOneStopEndsLogging) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    auto manager = LogManager::current();
    set_internal_log_callback(&on_log_second, nullptr, nullptr);
    EXPECT_EQ(LogManager::current(), manager);
    internal_log(PluginSDKLog_Info, "to second");
    EXPECT_EQ(sync(&Received::second_lines), std::vector<std::string>{"to second"});
    {
        std::lock_guard<std::mutex> lock(received_.mutex);
        EXPECT_TRUE(received_.lines.empty());
    }
    // The test's own reference goes first, so that it does not keep the manager alive past the
    // stop.
    manager.reset();

    set_internal_log_callback(nullptr, nullptr, nullptr);
    EXPECT_FALSE(LogManager::current());
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "after stop"), 0);
}

TEST_F(LogManagerTest, StatisticsNeedTheirOwnCallback) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    EXPECT_EQ(statistic_log(PluginSDKLog_Detail, "user_statistic::opstat", "op=x@#type=y@#count=$1", ""), 0);
    // Waits until the loop has passed this point, so that an empty list means nothing was sent and
    // not merely nothing yet.
    sync();
    {
        std::lock_guard<std::mutex> lock(received_.mutex);
        EXPECT_TRUE(received_.statistics.empty());
    }

    set_internal_log_callback(&on_log, &on_statistic, nullptr);
    statistic_log(PluginSDKLog_Detail, "user_statistic::opstat", "op=x@#type=y@#count=$1", "");
    // The marker is queued behind the record, so the record has been stored once this returns.
    sync();
    std::lock_guard<std::mutex> lock(received_.mutex);
    ASSERT_EQ(received_.statistics.size(), 1u);
    // on_statistic writes the level as a number, hence "32" for PluginSDKLog_Detail. The "$1"
    // arrives as it was passed in.
    EXPECT_EQ(received_.statistics[0],
              (std::vector<std::string>{"32", "user_statistic::opstat", "op=x@#type=y@#count=$1", ""}));
}

TEST_F(LogManagerTest, LinesFromManyThreadsArriveWholeAndOneAtATime) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    constexpr int kThreads = 3, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) internal_log(PluginSDKLog_Info, "writer %d line %d end", t, i);
        });
    }
    // All writers must be done before sync(), so that its marker is queued behind all 600 lines.
    for (auto& writer : writers) writer.join();
    auto lines = sync();
    EXPECT_FALSE(received_.overlapped);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // next[t] is the number expected next from writer t. Lines of different writers may mix
    // freely, but those of one writer have to count from 0 to 199.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        // Room for "end" and its terminator, matching the %3s below. A line cut short yields fewer
        // than three fields or a different ending.
        char end[4] = {0};
        ASSERT_EQ(sscanf(line.c_str(), "writer %d line %d %3s", &t, &i, end), 3) << line;
        ASSERT_STREQ(end, "end");
        ASSERT_EQ(i, next[t]++) << "lines of one thread out of order";
    }
}

// A callback that logs: its line is posted behind the current one.
void on_log_that_logs(PluginSDKLogClass level, const char* text, int length) {
    if (std::string(text) == "outer") internal_log(PluginSDKLog_Info, "inner");
    on_log(level, text, length);
}

TEST_F(LogManagerTest, CallbackMayLogItself) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log_that_logs, nullptr, nullptr);
    internal_log(PluginSDKLog_Info, "outer");
    auto first = sync();
    // "inner" may be queued behind the first marker, because "outer" can still be waiting when
    // that marker is logged. The second marker is logged only after the first has arrived, thus
    // after "outer" ran, so "inner" is in one of the two results.
    auto second = sync();
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "inner"), first.end());
}

}  // namespace

namespace {

TEST_F(LogManagerTest, ManagerWithoutALogCallbackDropsLinesButKeepsStatistics) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    // Clears the line callback on the manager itself. Passing null to set_internal_log_callback
    // would end logging altogether, and the statistics with it.
    LogManager::current()->set_log_callback(nullptr, &on_statistic);
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "dropped"), 1);
    statistic_log(PluginSDKLog_Detail, "t1", "t2", "t3");

    // Everything posted before this job has run once it runs.
    std::promise<void> drained;
    // sync() cannot be used here: its marker would be dropped like any other line.
    boost::asio::post(*messageloop::message_loop_manager()->get_logic_ios(), [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(kHangGuard), std::future_status::ready);
    std::lock_guard<std::mutex> lock(received_.mutex);
    EXPECT_TRUE(received_.lines.empty());
    ASSERT_EQ(received_.statistics.size(), 1u);
    EXPECT_EQ(received_.statistics[0][1], "t1");
}

}  // namespace

namespace {

using IosGetter = boost::shared_ptr<boost::asio::io_context> (messageloop::MessageLoopManager::*)();

struct OwnThreadStopCase {
    const char* name;
    IosGetter loop;
    bool delivered;  // the logic loop's own thread is where lines still arrive
};

// GoogleTest calls this to show the parameter by name in its messages instead of as raw bytes.
void PrintTo(const OwnThreadStopCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnThreadStopTest : public LogManagerTest, public ::testing::WithParamInterface<OwnThreadStopCase> {};

TEST_P(OwnThreadStopTest, StopFromALoopsOwnThreadIsReported) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    auto ios = ((*messageloop::message_loop_manager()).*GetParam().loop)();
    // Shared with the handler, so the promise is still there if the handler finishes only after
    // this test has given up waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    boost::asio::post(*ios, [done] {
        messageloop::uninitialize();
        done->set_value();
    });
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(messageloop::message_loop_manager());

    const std::string line = "messageloop::uninitialize on its own loop thread, join skipped";
    // The loops are stopped, so there is no sync(): the line has to be recorded by the time the
    // handler fulfils its promise. Where `delivered` is false, neither the line's arrival nor its
    // absence is checked.
    std::lock_guard<std::mutex> lock(received_.mutex);
    if (GetParam().delivered) {
        ASSERT_EQ(received_.lines, std::vector<std::string>{line});
        EXPECT_EQ(received_.levels.back(), PluginSDKLog_Warning);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, OwnThreadStopTest,
    ::testing::Values(OwnThreadStopCase{"Transfer", &messageloop::MessageLoopManager::get_transfer_ios, false},
                      OwnThreadStopCase{"Logic", &messageloop::MessageLoopManager::get_logic_ios, true},
                      OwnThreadStopCase{"Database", &messageloop::MessageLoopManager::get_database_ios, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Logs from inside the callback, a few levels deep at the most.
int g_echo_depth = 0;
void on_log_that_echoes(PluginSDKLogClass level, const char* text, int length) {
    on_log(level, text, length);
    // Bounds the damage if internal_log called the callback in place: the first line and three
    // echoes would give four lines and a failed comparison, not a stack overflow.
    if (g_echo_depth < 3) {
        ++g_echo_depth;
        internal_log(PluginSDKLog_Info, "echo");
        --g_echo_depth;
    }
}

// The stop line reaches the callback while the logic loop is already going down. The echo logged
// from there must go nowhere, so exactly one line is expected.
TEST_F(LogManagerTest, ACallbackLoggingTheOwnThreadStopLineDoesNotRecurse) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log_that_echoes, nullptr, nullptr);
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    boost::asio::post(*messageloop::message_loop_manager()->get_logic_ios(), [done] {
        messageloop::uninitialize();
        done->set_value();
    });
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    std::lock_guard<std::mutex> lock(received_.mutex);
    EXPECT_EQ(received_.lines,
              std::vector<std::string>{"messageloop::uninitialize on its own loop thread, join skipped"});
}

TEST_F(LogManagerTest, LinesLoggedAfterTheLogicLoopStoppedItselfAreDropped) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, nullptr, nullptr);
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    boost::asio::post(*messageloop::message_loop_manager()->get_logic_ios(), [done] {
        messageloop::uninitialize();
        // Still on the logic thread, within the handler that stopped the loop. The line must be
        // neither queued for later nor handed to the callback in place.
        internal_log(PluginSDKLog_Info, "after the stop");
        done->set_value();
    });
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    std::lock_guard<std::mutex> lock(received_.mutex);
    EXPECT_EQ(std::find(received_.lines.begin(), received_.lines.end(), "after the stop"), received_.lines.end());
}

}  // namespace

namespace {

// Every line and record handed over while a callback is installed is
// delivered, in order, to the callback installed when it runs; the ones
// handed over while none is installed are the only ones dropped.
TEST_F(LogManagerTest, NothingHandedOverWhileACallbackIsInstalledIsLost) {
    ASSERT_TRUE(messageloop::initialize());
    set_internal_log_callback(&on_log, &on_statistic, nullptr);
    {
        // Holds the logic loop until the end of this scope, so every call below is made before the
        // first queued line is delivered.
        qmd_test::LogicLoopGate gate;
        internal_log(PluginSDKLog_Info, "line %d", 1);
        statistic_log(PluginSDKLog_Detail, "s1", "a", "");
        // Replaced while both are still queued: the new callbacks get them.
        set_internal_log_callback(&on_log_second, &on_statistic, nullptr);
        internal_log(PluginSDKLog_Info, "line %d", 2);
        LogManager::current()->set_log_callback(nullptr, nullptr);
        EXPECT_EQ(internal_log(PluginSDKLog_Info, "line %d", 3), 1);
        statistic_log(PluginSDKLog_Detail, "s2", "b", "");
        set_internal_log_callback(&on_log_second, &on_statistic, nullptr);
        internal_log(PluginSDKLog_Info, "line %d", 4);
        statistic_log(PluginSDKLog_Detail, "s3", "c", "");
    }
    EXPECT_EQ(sync(&Received::second_lines), (std::vector<std::string>{"line 1", "line 2", "line 4"}));
    std::lock_guard<std::mutex> lock(received_.mutex);
    EXPECT_TRUE(received_.lines.empty());
    ASSERT_EQ(received_.statistics.size(), 2u);
    EXPECT_EQ(received_.statistics[0][1], "s1");
    EXPECT_EQ(received_.statistics[1][1], "s3");
}

}  // namespace
