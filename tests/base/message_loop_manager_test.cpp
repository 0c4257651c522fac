/*
 * Exercises the transfer, logic and database loops: which thread runs each of them, how starts and
 * stops pair up, and what happens to work that is running or queued when the loops stop. Tests
 * start and stop the loops with initialize() and uninitialize(), and reach a loop through the
 * manager or the posting helpers. Jobs report back through promises. The loops are shared by the
 * whole process, so the fixture stops whatever a test left running.
 */
#include "base/message_loop_manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "tests/support/hang_guard.h"
#include "tests/support/sdk_client.h"

namespace {

namespace messageloop = com::pluginsystem::base::messageloop;
using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

using qmd_test::kHangGuard;

using Getter = IoContextPtr (messageloop::MessageLoopManager::*)();
// The order matters: the test of awaited tasks uses the same index here and in its own list of
// Loop values.
const Getter kGetters[] = {&messageloop::MessageLoopManager::get_transfer_ios,
                           &messageloop::MessageLoopManager::get_logic_ios,
                           &messageloop::MessageLoopManager::get_database_ios};

// The thread that runs `ios`, found by running a job on it.
std::thread::id thread_of(const IoContextPtr& ios) {
    std::promise<std::thread::id> id;
    auto result = id.get_future();
    boost::asio::post(*ios, [&id] { id.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    return result.get();
}

bool runs_work(const IoContextPtr& ios) {
    // The promise is held here as well as by the job. If the loop drops the job, the promise is
    // therefore not broken, which would make the future ready and look like work that ran.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    boost::asio::post(*ios, [done] { done->set_value(); });
    return result.wait_for(kHangGuard) == std::future_status::ready;
}

// Every case runs with the loops' threads started with the loops and
// started on first use (the host's way).
class MessageLoopTest : public ::testing::TestWithParam<bool> {
protected:
    // Only chooses the mode. Each test starts the loops itself, so the setting is in place before
    // the first initialize().
    void SetUp() override { messageloop::set_threads_on_first_use(GetParam()); }
    // Starts are counted, so one stop may not be enough. The mode is put back only once the loops
    // are down.
    void TearDown() override {
        // Leave the process stopped whatever the test did.
        while (messageloop::message_loop_manager()) messageloop::uninitialize();
        messageloop::set_threads_on_first_use(false);
    }
};

TEST_P(MessageLoopTest, ThreeLoopsRunOnThreeThreadsOfTheirOwn) {
    ASSERT_TRUE(messageloop::initialize());
    auto manager = messageloop::message_loop_manager();
    ASSERT_TRUE(manager);
    // Sets drop duplicates, so a size of 3 proves that no two loops share a thread or a context.
    std::set<std::thread::id> threads;
    std::set<boost::asio::io_context*> contexts;
    for (Getter getter : kGetters) {
        IoContextPtr ios = ((*manager).*getter)();
        ASSERT_TRUE(ios);
        contexts.insert(ios.get());
        threads.insert(thread_of(ios));
    }
    EXPECT_EQ(contexts.size(), 3u);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    messageloop::uninitialize();
}

// The threads this process started since `before`.
std::set<std::string> started_since(const std::set<std::string>& before) {
    std::set<std::string> started;
    for (const std::string& id : qmd_test::thread_ids())
        if (!before.count(id)) started.insert(id);
    return started;
}

TEST_P(MessageLoopTest, ALoopsThreadStartsWithTheLoopOrWhenTheLoopIsFirstAskedFor) {
    const bool on_first_use = GetParam();
    // A sanitizer's helper thread appears with the first thread started.
    std::thread([] {}).join();
    const std::set<std::string> before = qmd_test::thread_ids();
    ASSERT_TRUE(messageloop::initialize());
    EXPECT_EQ(started_since(before).size(), on_first_use ? 0u : 3u);
    auto manager = messageloop::message_loop_manager();
    // With threads started on first use, this request is what starts the logic thread. The other
    // two loops are not asked for, so the count below is 1 in that mode and 3 in the other.
    const IoContextPtr logic = manager->get_logic_ios();
    ASSERT_TRUE(logic);
    EXPECT_TRUE(runs_work(logic));
    // Asked before the threads are counted, so the count also shows that a second request starts
    // no second thread.
    EXPECT_EQ(manager->get_logic_ios(), logic);
    const std::set<std::string> started = started_since(before);
    EXPECT_EQ(started.size(), on_first_use ? 1u : 3u);
    manager.reset();
    messageloop::uninitialize();
    EXPECT_TRUE(qmd_test::all_ended(started)) << "the last stop joins what started";
}

TEST_P(MessageLoopTest, StartsAreCountedAndTheLastStopEndsTheLoops) {
    ASSERT_TRUE(messageloop::initialize());
    ASSERT_TRUE(messageloop::initialize());
    // Takes back one of two starts, so the loops have to keep running until the second stop below.
    messageloop::uninitialize();
    auto manager = messageloop::message_loop_manager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(runs_work(manager->get_logic_ios()));
    manager.reset();

    messageloop::uninitialize();
    EXPECT_FALSE(messageloop::message_loop_manager());
}

// A stop without a start must not be remembered. If it lowered the count below zero, the start
// after it would be cancelled out.
TEST_P(MessageLoopTest, UnpairedStopIsIgnored) {
    messageloop::uninitialize();
    EXPECT_FALSE(messageloop::message_loop_manager());
    ASSERT_TRUE(messageloop::initialize());
    EXPECT_TRUE(messageloop::message_loop_manager());
    messageloop::uninitialize();
    EXPECT_FALSE(messageloop::message_loop_manager());
}

TEST_P(MessageLoopTest, RestartCreatesNewLoops) {
    ASSERT_TRUE(messageloop::initialize());
    // Holding the old context lets its state be read after the stop. It also keeps its address
    // from being used again, so the comparison with the new context means something.
    IoContextPtr first = messageloop::message_loop_manager()->get_logic_ios();
    messageloop::uninitialize();
    EXPECT_TRUE(first->stopped());

    ASSERT_TRUE(messageloop::initialize());
    IoContextPtr second = messageloop::message_loop_manager()->get_logic_ios();
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(runs_work(second));
    messageloop::uninitialize();
}

TEST_P(MessageLoopTest, StopFinishesTheRunningHandlerAndDropsQueuedWork) {
    ASSERT_TRUE(messageloop::initialize());
    IoContextPtr logic = messageloop::message_loop_manager()->get_logic_ios();

    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running_finished{false}, queued_ran{false};
    auto sentinel = boost::make_shared<int>(0);
    boost::weak_ptr<int> sentinel_alive = sentinel;
    // Keeps the logic thread busy until `release` is set, so that the next job is certain to be
    // still queued when the stop comes.
    boost::asio::post(*logic, [&] {
        started.set_value();
        released.wait();
        running_finished = true;
    });
    boost::asio::post(*logic, [&queued_ran, sentinel] { queued_ran = true; });
    // From here on the queued handler holds the only strong reference, so the weak pointer tells
    // when that handler is destroyed.
    sentinel.reset();
    ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);

    // The stop waits for the running handler, which in turn waits for `release`, so it needs a
    // thread of its own.
    std::thread stopper([] { messageloop::uninitialize(); });
    // The handler may be released only after the context is stopped. Otherwise the loop could go
    // on to the queued job first, and queued_ran would be true.
    qmd_test::wait_until([&] { return logic->stopped(); });
    release.set_value();
    stopper.join();

    EXPECT_TRUE(running_finished);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(messageloop::message_loop_manager());
    // The dropped handler, and what it bound, goes with the last reference.
    EXPECT_FALSE(sentinel_alive.expired());
    logic.reset();
    EXPECT_TRUE(sentinel_alive.expired());
}

TEST_P(MessageLoopTest, StopFromAHandlerOnALoopDoesNotDeadlock) {
    ASSERT_TRUE(messageloop::initialize());
    IoContextPtr logic = messageloop::message_loop_manager()->get_logic_ios();
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // The stop runs on a thread that it would normally join. Waiting for itself would never end,
    // and the wait below would then time out.
    boost::asio::post(*logic, [done] {
        messageloop::uninitialize();
        done->set_value();
    });
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(messageloop::message_loop_manager());

    // The module can start again afterwards.
    ASSERT_TRUE(messageloop::initialize());
    EXPECT_TRUE(runs_work(messageloop::message_loop_manager()->get_logic_ios()));
    messageloop::uninitialize();
}

TEST_P(MessageLoopTest, AThrowingHandlerDoesNotEndItsLoop) {
    ASSERT_TRUE(messageloop::initialize());
    IoContextPtr database = messageloop::message_loop_manager()->get_database_ios();
    // Asio lets a handler's exception out of io_context::run(), so the next job runs only if the
    // loop's thread catches it and goes on running the context.
    boost::asio::post(*database, [] { throw std::runtime_error("handler failure"); });
    EXPECT_TRUE(runs_work(database));
    messageloop::uninitialize();
}

// The reader may find no manager, a running one or one that is just stopping. Its shared pointers
// keep what it found alive while it posts, and a posted job may be dropped.
TEST_P(MessageLoopTest, ManagerIsReadSafelyWhileTheLoopsStartAndStop) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            if (auto manager = messageloop::message_loop_manager()) {
                if (auto ios = manager->get_logic_ios()) boost::asio::post(*ios, [] {});
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(messageloop::initialize());
        messageloop::uninitialize();
    }
    stop = true;
    reader.join();
}

// The posting helpers, each with the loop it posts to.
struct Poster {
    const char* name;
    // A plain function pointer; the lambdas in the table capture nothing, so they convert to it.
    bool (*post)(std::function<void()> work);
    Getter loop;
};
const Poster kPosters[] = {
    {"logic", [](std::function<void()> work) { return messageloop::post_to_logic_loop(std::move(work)); },
     &messageloop::MessageLoopManager::get_logic_ios},
    {"database", [](std::function<void()> work) { return messageloop::post_to_database_loop(std::move(work)); },
     &messageloop::MessageLoopManager::get_database_ios},
};

TEST_P(MessageLoopTest, PostToALoopRunsWorkOnThatLoopsThread) {
    ASSERT_TRUE(messageloop::initialize());
    for (const Poster& poster : kPosters) {
        SCOPED_TRACE(poster.name);
        // The loop's thread is found first by posting to its context directly, which gives a value
        // to compare that does not depend on the helper under test.
        const std::thread::id loop = thread_of(((*messageloop::message_loop_manager()).*poster.loop)());
        auto ran_on = std::make_shared<std::promise<std::thread::id>>();
        auto result = ran_on->get_future();
        EXPECT_TRUE(poster.post([ran_on] { ran_on->set_value(std::this_thread::get_id()); }));
        ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(result.get(), loop);
    }
}

TEST_P(MessageLoopTest, PostToALoopDropsWorkWhenTheLoopsAreStopped) {
    // The first round only needs stopped loops, the second stops them after a start. Both have to
    // refuse work in the same way.
    for (bool started_before : {false, true}) {
        SCOPED_TRACE(started_before);
        if (started_before) {
            ASSERT_TRUE(messageloop::initialize());
            messageloop::uninitialize();
        }
        ASSERT_FALSE(messageloop::message_loop_manager());
        bool ran = false;
        for (const Poster& poster : kPosters) EXPECT_FALSE(poster.post([&ran] { ran = true; })) << poster.name;
        EXPECT_FALSE(messageloop::post_to_loop_and_wait(messageloop::Loop::kDatabase, [&ran] { ran = true; }));
        // A false return is a promise that the work does not run, for the plain helpers and for
        // the awaited one.
        EXPECT_FALSE(ran);
    }
}

TEST_P(MessageLoopTest, AWaitedTaskRunsOnItsLoopAfterWhatWasPostedBefore) {
    ASSERT_TRUE(messageloop::initialize());
    const auto manager = messageloop::message_loop_manager();
    const messageloop::Loop loops[] = {messageloop::Loop::kTransfer, messageloop::Loop::kLogic,
                                       messageloop::Loop::kDatabase};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Copied out: gcc's bounds check misreads an index inside `.*`.
        const Getter getter = kGetters[i];
        const IoContextPtr ios = ((*manager).*getter)();
        const std::thread::id thread = thread_of(ios);
        std::vector<int> order;
        boost::asio::post(*ios, [&order] { order.push_back(1); });
        std::thread::id ran_on;
        // Returns only after the task has run, so the locals can be captured by reference and read
        // afterwards without a lock. The job that adds 1 was queued earlier on the same loop and
        // is finished by then too.
        EXPECT_TRUE(messageloop::post_to_loop_and_wait(loops[i], [&] {
            ran_on = std::this_thread::get_id();
            order.push_back(2);
        }));
        EXPECT_EQ(ran_on, thread);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

TEST_P(MessageLoopTest, AWaitOnTheLoopsOwnThreadRunsInPlace) {
    ASSERT_TRUE(messageloop::initialize());
    auto result = std::make_shared<std::promise<bool>>();
    auto done = result->get_future();
    ASSERT_TRUE(messageloop::post_to_database_loop([result] {
        bool ran = false;
        // Called on the database thread itself. Queueing the task and blocking would leave no
        // thread to run it, so it has to run inside this call.
        const bool waited = messageloop::post_to_loop_and_wait(messageloop::Loop::kDatabase, [&ran] { ran = true; });
        result->set_value(waited && ran);
    }));
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// The loop is busy when the task is queued and stops before reaching it;
// the test holds the io_context as well, which keeps asio's own queue alive.
TEST_P(MessageLoopTest, AWaitEndsWhenTheLoopStopsBeforeRunningTheTask) {
    ASSERT_TRUE(messageloop::initialize());
    const IoContextPtr database = messageloop::message_loop_manager()->get_database_ios();
    std::promise<void> busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(*database, [&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();

    std::atomic<bool> ran{false};
    // Runs beside the stop below, and either may get there first. If the stop wins, the task is
    // refused; if the wait wins, the task is dropped from the queue. Both give false.
    auto waited = std::async(std::launch::async, [&ran] {
        return messageloop::post_to_loop_and_wait(messageloop::Loop::kDatabase, [&ran] { ran = true; });
    });
    // The stop joins the busy loop: it runs beside the wait.
    auto stopped = std::async(std::launch::async, [] { messageloop::uninitialize(); });
    // The loop is still held by the busy job here, so the wait has to end because of the stop and
    // not because the loop became free.
    ASSERT_EQ(waited.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    // Needed before the stop can finish, since it joins the thread that is held by the busy job.
    release.set_value();
    ASSERT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(ThreadStart, MessageLoopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnFirstUse" : "WithTheLoop";
                         });

}  // namespace
