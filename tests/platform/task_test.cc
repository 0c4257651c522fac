// Task runners, threads and run loops.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/base/post_task_and_wait.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/base/task_annotator.h"
#include "platform/base/thread.h"
#include "tests/platform/test_util.h"
#include "tests/support/hang_guard.h"

namespace {

// Counts its own live copies through a shared atomic, so a test can tell when a task's bound state
// has been destroyed. Both constructors add one and the destructor takes one away. The declared
// copy constructor suppresses the implicit move, so moving one into a bound task copies it as
// well, and the count stays balanced: the temporary and the stored copy make 2, the temporary's
// end leaves 1. The counter has to outlive every copy.
struct Tracked {
    explicit Tracked(std::atomic<int>* live) : live(live) { ++*live; }
    Tracked(const Tracked& o) : live(o.live) { ++*live; }
    ~Tracked() { --*live; }
    std::atomic<int>* live;
};

// Posts a delayed quit before running, so a test whose own quit never comes fails an expectation
// instead of hanging. The calling thread needs a task runner, which is why callers create a
// SingleThreadTaskExecutor first. The guard may still be queued when Run returns.
void RunWithGuard(base::RunLoop* loop) {
    base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop->QuitClosure(), qmd_test::kHangGuardDelta);
    loop->Run();
}

TEST(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    loop.Quit();
    loop.Run();  // would hang otherwise
    SUCCEED();
}

TEST(RunLoopTest, QuitFromAnotherThreadEndsRun) {
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    // The sleep makes it likely that Run is already blocked when Quit arrives. The test holds in
    // either order, since a Quit that comes first makes Run return at once.
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.Quit();
    });
    loop.Run();
    // Run can return while Quit is still executing on the other thread, so the join also keeps the
    // loop alive until that call is over.
    quitter.join();
}

TEST(RunLoopTest, QuitClosureOutlivesTheLoop) {
    base::SingleThreadTaskExecutor executor;
    base::RepeatingClosure quit;
    {
        base::RunLoop loop;
        quit = loop.QuitClosure();
    }
    // The loop is destroyed by now, so the closure must cope with its loop being gone. A queued
    // quit, such as the one RunWithGuard leaves behind, relies on this.
    quit.Run();
}

TEST(RunLoopTest, RunsTasksInPostingOrderAndStopsAfterTheQuittingTask) {
    base::SingleThreadTaskExecutor executor;
    auto runner = base::ThreadTaskRunnerHandle::Get();
    ASSERT_NE(nullptr, runner);
    EXPECT_TRUE(runner->BelongsToCurrentThread());
    EXPECT_EQ(runner, base::SequencedTaskRunnerHandle::Get());
    std::vector<int> order;
    base::RunLoop loop;
    for (int i = 0; i < 5; ++i) {
        runner->PostTask(FROM_HERE, base::BindOnce([](std::vector<int>* o, int i) { o->push_back(i); }, &order, i));
    }
    runner->PostTask(FROM_HERE, loop.QuitClosure());
    // Queued behind the quit, so the first Run must leave it alone: order holds 0 to 4 and no 99
    // when it is compared.
    runner->PostTask(FROM_HERE, base::BindOnce([](std::vector<int>* o) { o->push_back(99); }, &order));
    loop.Run();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    // A second loop on the same thread picks up what the first left in the queue, which shows that
    // quitting postpones the remaining tasks and does not drop them.
    base::RunLoop().RunUntilIdle();
    EXPECT_EQ(99, order.back());
}

TEST(RunLoopTest, DelayedTasksRunInDeadlineOrder) {
    base::SingleThreadTaskExecutor executor;
    auto runner = base::ThreadTaskRunnerHandle::Get();
    std::vector<int> order;
    base::RunLoop loop;
    auto push = [](std::vector<int>* o, int v) { o->push_back(v); };
    // Posted out of deadline order on purpose: 3 is due at 30 ms, 2 at 10 ms and 1 at once, with
    // the quit at 40 ms behind them all. Running in posting order would give 3, 2, 1.
    runner->PostDelayedTask(FROM_HERE, base::BindOnce(push, &order, 3), base::TimeDelta::FromMilliseconds(30));
    runner->PostDelayedTask(FROM_HERE, base::BindOnce(push, &order, 2), base::TimeDelta::FromMilliseconds(10));
    runner->PostTask(FROM_HERE, base::BindOnce(push, &order, 1));
    runner->PostDelayedTask(FROM_HERE, loop.QuitClosure(), base::TimeDelta::FromMilliseconds(40));
    RunWithGuard(&loop);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST(ThreadTest, RunsTasksOnItsOwnNamedThread) {
    // The name has 17 characters, two more than the kernel keeps, so thread_name() and the name
    // read back from the kernel differ below.
    base::Thread thread("plugin_server_ipc");
    EXPECT_EQ(nullptr, thread.task_runner());
    ASSERT_TRUE(thread.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0)));
    // A second start while the thread is running is refused and leaves the running thread usable,
    // as the task posted below shows.
    EXPECT_FALSE(thread.StartWithOptions(base::Thread::Options()));
    EXPECT_EQ("plugin_server_ipc", thread.thread_name());
    // Gives the test's own thread a queue, so that it can run a loop until the other thread's task
    // quits it.
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    std::string name;
    bool on_thread = false;
    auto runner = thread.task_runner();
    EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
    runner->PostTask(FROM_HERE,
                     base::BindOnce(
                         [](std::string* name, bool* on_thread, scoped_refptr<base::SingleThreadTaskRunner> runner,
                            base::RepeatingClosure done) {
                             char buf[32] = {};
                             pthread_getname_np(pthread_self(), buf, sizeof(buf));
                             *name = buf;
                             *on_thread =
                                 runner->BelongsToCurrentThread() && base::SequencedTaskRunnerHandle::Get() == runner;
                             // Comes last: name and on_thread are plain variables, written before
                             // the quit and read here only after the loop has ended, so they need
                             // no lock.
                             done.Run();
                         },
                         &name, &on_thread, runner, loop.QuitClosure()));
    RunWithGuard(&loop);
    // The kernel keeps the first 15 characters.
    EXPECT_EQ("plugin_server_i", name);
    EXPECT_TRUE(on_thread);
}

TEST(ThreadTest, StopJoinsAndDropsQueuedAndLaterTasks) {
    std::atomic<int> live{0};
    std::atomic<int> ran{0};
    // Declared outside the block so that it outlives the thread and can be posted to after the
    // stop.
    scoped_refptr<base::SingleThreadTaskRunner> runner;
    {
        base::Thread thread("stopper");
        ASSERT_TRUE(thread.Start());
        runner = thread.task_runner();
        std::atomic<bool> release{false};
        // Holds the thread busy so that the next tasks are still queued at Stop.
        runner->PostTask(FROM_HERE, base::BindOnce(
                                        [](std::atomic<bool>* release) {
                                            while (!release->load()) std::this_thread::yield();
                                        },
                                        &release));
        for (int i = 0; i < 10; ++i) {
            runner->PostTask(
                FROM_HERE, base::BindOnce([](std::atomic<int>* ran, const Tracked&) { ++*ran; }, &ran, Tracked(&live)));
        }
        // Not due for a minute, so Stop has to drop it instead of waiting for it.
        runner->PostDelayedTask(FROM_HERE, base::BindOnce([](const Tracked&) {}, Tracked(&live)),
                                base::TimeDelta::FromSeconds(60));
        // Ten queued tasks and one delayed task hold one copy each; the temporaries are gone. None
        // can have run, because the thread is still spinning in the first task.
        EXPECT_EQ(11, live.load());
        std::atomic<bool> stopping{false};
        // Stop waits for the busy task, and that task waits for release, so Stop needs a thread of
        // its own while this one sets the flag.
        std::thread stopper([&] {
            stopping = true;
            thread.Stop();
        });
        while (!stopping.load()) std::this_thread::yield();
        // Stop's first step marks the loop as quitting; let it get there
        // before the busy task returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Must follow Stop's quit mark. Released earlier, the loop could go on to the queued tasks
        // and ran would no longer be 0.
        release = true;
        stopper.join();
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(nullptr, thread.task_runner());
    }
    EXPECT_EQ(0, live.load());
    // The queued tasks were dropped unrun, not run on the way out.
    EXPECT_EQ(ran.load(), 0);
    // Posting to the stopped runner fails and destroys the task at once.
    EXPECT_FALSE(runner->PostTask(
        FROM_HERE, base::BindOnce([](std::atomic<int>* ran, const Tracked&) { ++*ran; }, &ran, Tracked(&live))));
    EXPECT_EQ(0, live.load());
    EXPECT_EQ(ran.load(), 0);
}

TEST(PostTaskAndWaitTest, ReturnsOnceTheTaskRanOnTheRunner) {
    base::Thread thread("waited_on");
    ASSERT_TRUE(thread.Start());
    std::atomic<int> live{0};
    bool on_runner = false;
    // The flag is a plain bool because the call returns only after the task has run, so the read
    // below cannot overlap the write.
    EXPECT_TRUE(
        base::PostTaskAndWait(*thread.task_runner(), FROM_HERE,
                              base::BindOnce([](base::SingleThreadTaskRunner* runner, bool* on_runner,
                                                const Tracked&) { *on_runner = runner->BelongsToCurrentThread(); },
                                             thread.task_runner().get(), &on_runner, Tracked(&live))));
    EXPECT_TRUE(on_runner);
    // The task's bound state is gone before the call returns.
    EXPECT_EQ(0, live.load());
}

TEST(PostTaskAndWaitTest, OnTheRunnersThreadRunsInline) {
    base::Thread thread("inline");
    ASSERT_TRUE(thread.Start());
    scoped_refptr<base::SingleThreadTaskRunner> runner = thread.task_runner();
    int order = 0;
    int inner_at = -1;
    EXPECT_TRUE(base::PostTaskAndWait(
        *runner, FROM_HERE,
        base::BindOnce(
            [](base::SingleThreadTaskRunner* runner, int* order, int* inner_at) {
                // Called on the runner's own thread, where queueing and waiting would deadlock:
                // the thread would wait for itself. Run inline, the inner task stores 0 and makes
                // order 1, then the outer task makes it 2. Had it been queued for later, inner_at
                // would be 1.
                base::PostTaskAndWait(*runner, FROM_HERE,
                                      base::BindOnce([](int* order, int* at) { *at = (*order)++; }, order, inner_at));
                ++*order;
            },
            runner.get(), &order, &inner_at)));
    EXPECT_EQ(0, inner_at);
    EXPECT_EQ(2, order);
}

TEST(PostTaskAndWaitTest, ReportsATaskDroppedByAStoppedRunner) {
    std::atomic<int> live{0};
    bool ran = false;
    // Builds a new task for each call, since a once-callback is used up by posting it. The bound
    // Tracked shows whether a dropped task was also destroyed.
    auto task = [&] { return base::BindOnce([](bool* ran, const Tracked&) { *ran = true; }, &ran, Tracked(&live)); };

    // Stopped before the post.
    scoped_refptr<base::SingleThreadTaskRunner> runner;
    {
        // Leaving the block destroys the thread and thereby stops it, while the runner reference
        // lives on.
        base::Thread thread("stopped");
        ASSERT_TRUE(thread.Start());
        runner = thread.task_runner();
    }
    EXPECT_FALSE(base::PostTaskAndWait(*runner, FROM_HERE, task()));
    EXPECT_FALSE(ran);
    EXPECT_EQ(0, live.load());

    // Stopped while the task is queued behind a busy one.
    base::Thread thread("stopping");
    ASSERT_TRUE(thread.Start());
    std::atomic<bool> release{false};
    thread.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                  [](std::atomic<bool>* release) {
                                                      while (!release->load()) std::this_thread::yield();
                                                  },
                                                  &release));
    runner = thread.task_runner();
    // Starts at -1, so a waiter that never stored a result cannot pass for one that was told
    // false.
    std::atomic<int> outcome{-1};
    std::atomic<int> about_to{0};
    std::thread waiter([&] {
        ++about_to;
        // The post may land before Stop's quit mark, and is then dropped from the queue, or after
        // it, and is then refused. The answer is false either way, and the waiter must not be left
        // blocked.
        outcome = base::PostTaskAndWait(*runner, FROM_HERE, task()) ? 1 : 0;
    });
    std::thread stopper([&] {
        ++about_to;
        thread.Stop();
    });
    // Let the post and Stop's quit mark land before the busy task returns:
    // on a loaded machine either thread may start late.
    EXPECT_TRUE(qmd_test::wait_until([&] { return about_to.load() == 2; }));
    // The counter only shows that both threads are about to make their calls; the pause gives the
    // calls themselves time to land.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    stopper.join();
    waiter.join();
    EXPECT_EQ(0, outcome.load());
    EXPECT_FALSE(ran);
    EXPECT_EQ(0, live.load());
}

// Another thread may ask for the runner while the owner starts and stops the
// thread: it gets the running thread's runner or null (a race here is for
// ThreadSanitizer to see).
TEST(ThreadTest, TaskRunnerMayBeAskedWhileTheThreadStartsAndStops) {
    base::Thread thread("restarted");
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread asker([&] {
        while (!done.load()) {
            if (auto runner = thread.task_runner()) {
                // The asker holds its own reference, so the runner stays valid even if the thread
                // stops between the two lines. The result is ignored because such a post may be
                // refused.
                runner->PostTask(FROM_HERE, base::BindOnce([] {}));
                ++seen;
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Breaks out instead of using ASSERT_TRUE, which would return with the asker still
        // joinable; destroying a joinable std::thread terminates the process.
        if (!thread.Start()) {
            ADD_FAILURE() << "round " << round;
            break;
        }
        // Until the asker has seen a runner again.
        const int before = seen.load();
        while (seen.load() == before) std::this_thread::yield();
        thread.Stop();
        EXPECT_EQ(nullptr, thread.task_runner());
    }
    done = true;
    asker.join();
}

TEST(ThreadTest, PostTaskIsSafeFromManyThreads) {
    base::Thread thread("counter");
    ASSERT_TRUE(thread.Start());
    std::atomic<int> count{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                thread.task_runner()->PostTask(FROM_HERE, base::BindOnce([](std::atomic<int>* c) { ++*c; }, &count));
            }
        });
    }
    // Once the posters are joined, all 4 x 500 = 2000 counting tasks have been posted, so the next
    // task lands behind them.
    for (auto& p : posters) p.join();
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    // Serves as an end marker: tasks run in posting order, so the count is complete when this one
    // runs. It then posts the quit back to the test's thread, which ends the loop below.
    thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce([](scoped_refptr<base::SingleThreadTaskRunner> back,
                                     base::OnceClosure quit) { back->PostTask(FROM_HERE, std::move(quit)); },
                                  base::ThreadTaskRunnerHandle::Get(), base::OnceClosure(loop.QuitClosure())));
    RunWithGuard(&loop);
    EXPECT_EQ(2000, count.load());
}

TEST(ThreadTest, DestroyingARunningThreadStopsIt) {
    auto thread = std::make_unique<base::Thread>("short_lived");
    ASSERT_TRUE(thread->Start());
    // Destroys the object with its thread still running. Coming back from this line is the check.
    thread.reset();
    SUCCEED();
}

// Each scope puts back the value it found instead of clearing it: 0, then 0x1234, then 0x5678,
// back to 0x1234 and finally 0.
TEST(TaskAnnotatorTest, ScopesNest) {
    EXPECT_EQ(0u, base::TaskAnnotator::CurrentIpcHash());
    {
        base::TaskAnnotator::ScopedSetIpcHash outer(0x1234);
        {
            base::TaskAnnotator::ScopedSetIpcHash inner(0x5678);
            EXPECT_EQ(0x5678u, base::TaskAnnotator::CurrentIpcHash());
        }
        EXPECT_EQ(0x1234u, base::TaskAnnotator::CurrentIpcHash());
    }
    EXPECT_EQ(0u, base::TaskAnnotator::CurrentIpcHash());
}

}  // namespace
