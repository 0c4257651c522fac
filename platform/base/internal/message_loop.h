// The task loop behind every thread of this platform: posted tasks, delayed
// tasks and descriptor readiness (IPC), served by one epoll set per loop so
// that an IPC wake-up costs a single wait.
//
// Threading: Post, WakeUp and the descriptor calls are safe from any thread;
// running, binding and the descriptor handler belong to the loop's thread.
// Not part of the public API: the IPC core uses it on its IO thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include <functional>

#include "platform/base/callback.h"
#include "platform/base/lock.h"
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

    MessagePumpType type() const { return type_; }

    // Descriptor readiness, reported on the loop thread to the handler as
    // (key, epoll events). Watch adds or updates (edge-triggered is up to
    // the caller's events); both are safe from any thread.
    using FdHandler = void (*)(uint64_t key, uint32_t events);
    void SetFdHandler(FdHandler handler) { fd_handler_.store(handler, std::memory_order_release); }
    bool WatchFd(int fd, uint64_t key, uint32_t events, bool add);
    void UnwatchFd(int fd);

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

    // Runs the tasks ready when it starts, until the run is asked to quit;
    // those posted meanwhile wait for the next round, after the poll.
    void RunReadyTasks(RunState* state) EXCLUDES(mutex_);
    // Waits for descriptors, a wake-up or the next delayed task (0: poll).
    void WaitForWork(int timeout_ms) EXCLUDES(mutex_);
    int NextTimeoutMs() EXCLUDES(mutex_);
    bool HasReadyWork() EXCLUDES(mutex_);
    // True when the caller is to Signal (no wake-up is in flight yet).
    bool ClaimWakeLocked() REQUIRES(mutex_);
    void Signal() EXCLUDES(mutex_);

    const MessagePumpType type_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<FdHandler> fd_handler_{nullptr};

    mutable Lock mutex_;
    bool accepting_ GUARDED_BY(mutex_) = true;
    bool wake_pending_ GUARDED_BY(mutex_) = false;
    uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;
    std::deque<OnceClosure> ready_ GUARDED_BY(mutex_);
    std::priority_queue<DelayedTask, std::vector<DelayedTask>, std::greater<DelayedTask>> delayed_ GUARDED_BY(mutex_);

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
