// The task loop behind every thread of this platform: an asio io_context that
// runs posted tasks, delayed tasks and descriptor waits (IPC) alike.
//
// Threading: Post is safe from any thread; running and binding belong to the
// loop's thread. Not part of the public API: the IPC core uses it to reach
// the io_context of its IO thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/callback.h"
#include "platform/base/message_pump_type.h"
#include "platform/base/task_runner.h"
#include "platform/base/time.h"

namespace base {
namespace internal {

struct RunState;

class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
public:
    explicit MessageLoop(MessagePumpType type);
    ~MessageLoop();

    boost::asio::io_context& io_context() { return io_context_; }
    MessagePumpType type() const { return type_; }

    // False (and the task destroyed at once) after Shutdown.
    bool Post(OnceClosure task, TimeDelta delay);
    // Refuses later posts and destroys every queued task on the calling thread.
    void Shutdown();
    bool accepting() const;

    void BindToCurrentThread(scoped_refptr<SingleThreadTaskRunner> runner);
    void UnbindFromCurrentThread();
    bool RunsOnCurrentThread() const;
    static MessageLoop* Current();

    // Runs until state->quit (or, with quit_when_idle, until nothing is ready).
    void Run(RunState* state);
    void RunUntilIdle();
    // Wakes a blocked Run so it re-checks its quit flags.
    void WakeUp();

private:
    struct DelayedTask {
        TimeTicks run_time;
        uint64_t sequence;
        mutable OnceClosure task;
        bool operator>(const DelayedTask& o) const {
            return o.run_time < run_time || (run_time == o.run_time && sequence > o.sequence);
        }
    };

    void ScheduleDrainLocked();
    void Drain();
    bool HasReadyWork();

    const MessagePumpType type_;
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::steady_timer timer_;
    TimeTicks timer_target_;

    mutable std::mutex mutex_;
    bool accepting_ = true;
    bool drain_scheduled_ = false;
    uint64_t next_sequence_ = 0;
    std::deque<OnceClosure> ready_;
    std::priority_queue<DelayedTask, std::vector<DelayedTask>, std::greater<DelayedTask>> delayed_;

    std::atomic<std::thread::id> thread_id_{};
};

// The runner of one MessageLoop.
class LoopTaskRunner : public SingleThreadTaskRunner {
public:
    explicit LoopTaskRunner(std::shared_ptr<MessageLoop> loop) : loop_(std::move(loop)) {}
    bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
    bool RunsTasksInCurrentSequence() const override;
    const std::shared_ptr<MessageLoop>& loop() const { return loop_; }

private:
    std::shared_ptr<MessageLoop> loop_;
};

// The loop behind a runner of this platform, or null.
std::shared_ptr<MessageLoop> LoopOf(const scoped_refptr<TaskRunner>& runner);

// What a RunLoop shares with the loop that runs it.
struct RunState {
    std::atomic<bool> quit{false};
    std::atomic<bool> quit_when_idle{false};
    std::atomic<bool> running{false};
    RunState* outer = nullptr;
};

}  // namespace internal
}  // namespace base
