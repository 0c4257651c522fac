/*
 * Runs posted tasks on one thread and sleeps in epoll between batches. Post queues work under
 * mutex_ and, from another thread, writes to wake_fd_ to end the sleep; Run alternates
 * RunReadyTasks with WaitForWork, which also passes descriptor events to fd_handler_. Binding the
 * loop to its thread sets the id that Post compares and the runner that the task runner handles
 * return. Shutdown refuses later posts and destroys what is still queued.
 */
#include "platform/base/internal/message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace internal {

namespace {
thread_local MessageLoop* g_current_loop = nullptr;
thread_local scoped_refptr<SingleThreadTaskRunner>* g_current_runner = nullptr;
// Innermost active Run on this thread; nested runs are chained through RunState::outer.
thread_local RunState* g_current_run = nullptr;

// Reserved: a watched descriptor must not use this key, or its events would be taken for wake-ups.
constexpr uint64_t kWakeKey = ~uint64_t{0};
}  // namespace

MessageLoop::MessageLoop(MessagePumpType type) : type_(type) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_fd_ >= 0 && wake_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

MessageLoop::~MessageLoop() {
    // Comes before the closes, so that destructors of queued tasks still find the descriptors open
    // if they call into the loop.
    Shutdown();
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool MessageLoop::Post(OnceClosure task, TimeDelta delay) {
    if (!task) return false;
    bool signal = false;
    {
        AutoLock lock(mutex_);
        if (!accepting_) return false;  // task destroyed by the caller's scope
        // A zero or negative delay goes straight to the ready queue.
        if (delay > TimeDelta()) {
            delayed_.push(DelayedTask{TimeTicks::Now() + delay, next_sequence_++, std::move(task)});
        } else {
            ready_.push_back(std::move(task));
        }
        // The loop's own thread notices new work before it waits again.
        if (!RunsOnCurrentThread()) signal = ClaimWakeLocked();
    }
    if (signal) Signal();
    return true;
}

// Call with mutex_ held. Only the caller that sets the flag gets true, and it must then call
// Signal; three posts to a sleeping loop thus cause one write.
bool MessageLoop::ClaimWakeLocked() {
    if (wake_pending_) return false;
    wake_pending_ = true;
    return true;
}

void MessageLoop::Signal() {
    // Written after the mutex is released: the woken thread's first step is
    // to take it. The claim made under the mutex keeps one write in flight;
    // a loop that runs the work before the write arrives only wakes once more.
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof(one));
    (void)n;
}

void MessageLoop::Shutdown() {
    std::deque<OnceClosure> ready;
    std::vector<OnceClosure> delayed;
    {
        AutoLock lock(mutex_);
        accepting_ = false;
        ready.swap(ready_);
        while (!delayed_.empty()) {
            delayed.push_back(std::move(delayed_.top().task));
            delayed_.pop();
        }
    }
    // Destroyed here, outside the lock: a task's bound state may post again.
}

bool MessageLoop::accepting() const {
    AutoLock lock(mutex_);
    return accepting_;
}

bool MessageLoop::WatchFd(int fd, uint64_t key, uint32_t events, bool add) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    int rc = epoll_ctl(epoll_fd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    // The two retries make add a hint: an already registered descriptor is modified, and one the
    // kernel no longer knows, for example after a close, is added again.
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    return rc == 0;
}

void MessageLoop::UnwatchFd(int fd) {
    // Events already fetched by the current epoll_wait are still delivered, so the handler may see
    // this key once more.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void MessageLoop::RunReadyTasks(RunState* state) {
    // One batch: what is ready now. A task posted meanwhile (a watcher that
    // re-posts itself while its pipe stays readable) waits for the next
    // batch, after the poll, so that every other descriptor gets its turn.
    size_t batch = 0;
    {
        AutoLock lock(mutex_);
        if (!delayed_.empty()) {
            const TimeTicks now = TimeTicks::Now();
            while (!delayed_.empty() && delayed_.top().run_time <= now) {
                // Due tasks queue behind work that is already ready, and they count towards this
                // batch.
                ready_.push_back(std::move(delayed_.top().task));
                delayed_.pop();
            }
        }
        batch = ready_.size();
    }
    for (; batch > 0; --batch) {
        OnceClosure task;
        {
            AutoLock lock(mutex_);
            // A task in this batch may have emptied the queue through a nested Run or Shutdown, so
            // the count alone is not enough.
            if (ready_.empty()) return;
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        // Runs without the lock, since the task may post to this same loop.
        std::move(task).Run();
        if (state && state->quit.load(std::memory_order_acquire)) return;
    }
}

// Result in epoll_wait's terms: 0 polls, -1 sleeps until an event, and a positive number is the
// time to the earliest delayed task.
int MessageLoop::NextTimeoutMs() {
    AutoLock lock(mutex_);
    if (!ready_.empty()) return 0;
    if (delayed_.empty()) return -1;
    int64_t us = (delayed_.top().run_time - TimeTicks::Now()).InMicroseconds();
    if (us <= 0) return 0;
    // Rounds up: 1500 us gives (1500 + 999) / 1000 = 2 ms, where 1 ms would wake before the task
    // is due.
    int64_t ms = (us + 999) / 1000;  // never wake early
    return ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms);
}

void MessageLoop::WaitForWork(int timeout_ms) {
    epoll_event events[64];
    // On failure, such as an interrupting signal, n is -1, the loop below is skipped and Run
    // simply goes round again.
    int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            uint64_t count;
            // Must come before wake_pending_ is cleared. In the other order this read could
            // swallow a new post's write while the flag stays set, and later posts would then send
            // no wake-up. A post in between is not lost: its task is queued before the next
            // timeout is computed.
            ssize_t r = read(wake_fd_, &count, sizeof(count));
            (void)r;
            AutoLock lock(mutex_);
            wake_pending_ = false;
        } else if (FdHandler handler = fd_handler_.load(std::memory_order_acquire)) {
            handler(events[i].data.u64, events[i].events);
        }
    }
}

bool MessageLoop::HasReadyWork() {
    AutoLock lock(mutex_);
    return !ready_.empty() || (!delayed_.empty() && delayed_.top().run_time <= TimeTicks::Now());
}

void MessageLoop::BindToCurrentThread(scoped_refptr<SingleThreadTaskRunner> runner) {
    g_current_loop = this;
    delete g_current_runner;
    g_current_runner = new scoped_refptr<SingleThreadTaskRunner>(std::move(runner));
    thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
}

void MessageLoop::UnbindFromCurrentThread() {
    // Thread-local pointers are cleared only if they belong to this loop. The default thread id
    // stored afterwards matches no running thread, so later posts signal.
    if (g_current_loop == this) {
        g_current_loop = nullptr;
        delete g_current_runner;
        g_current_runner = nullptr;
    }
    thread_id_.store(std::thread::id(), std::memory_order_release);
}

bool MessageLoop::RunsOnCurrentThread() const {
    return thread_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

MessageLoop* MessageLoop::Current() {
    return g_current_loop;
}

void MessageLoop::Run(RunState* state) {
    state->outer = g_current_run;
    g_current_run = state;
    state->running.store(true, std::memory_order_release);
    while (!state->quit.load(std::memory_order_acquire)) {
        RunReadyTasks(state);
        if (state->quit.load(std::memory_order_acquire)) break;
        if (state->quit_when_idle.load(std::memory_order_acquire)) {
            // Polls once without sleeping, because a descriptor event may post a task. Delayed
            // tasks that are not yet due do not keep the loop running.
            WaitForWork(0);
            if (!HasReadyWork()) break;
            continue;
        }
        WaitForWork(NextTimeoutMs());
    }
    state->running.store(false, std::memory_order_release);
    g_current_run = state->outer;
}

void MessageLoop::RunUntilIdle() {
    RunState state;
    state.quit_when_idle = true;
    Run(&state);
}

// Ends a wait without posting a task, for instance after a quit flag was set elsewhere. It signals
// even on the loop's own thread, so the next wait returns at once.
void MessageLoop::WakeUp() {
    bool signal;
    {
        AutoLock lock(mutex_);
        signal = ClaimWakeLocked();
    }
    if (signal) Signal();
}

bool LoopTaskRunner::PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) {
    return loop_->Post(std::move(task), delay);
}

bool LoopTaskRunner::RunsTasksInCurrentSequence() const {
    return loop_->RunsOnCurrentThread();
}

std::shared_ptr<MessageLoop> LoopOf(const scoped_refptr<TaskRunner>& runner) {
    // Gives null for a null runner or one of another kind.
    auto* loop_runner = dynamic_cast<LoopTaskRunner*>(runner.get());
    return loop_runner ? loop_runner->loop() : nullptr;
}

}  // namespace internal

scoped_refptr<SequencedTaskRunner> SequencedTaskRunnerHandle::Get() {
    // Null on a thread with no bound loop.
    return internal::g_current_runner ? *internal::g_current_runner : nullptr;
}

bool SequencedTaskRunnerHandle::IsSet() {
    return internal::g_current_runner != nullptr;
}

scoped_refptr<SingleThreadTaskRunner> ThreadTaskRunnerHandle::Get() {
    return internal::g_current_runner ? *internal::g_current_runner : nullptr;
}

bool ThreadTaskRunnerHandle::IsSet() {
    return internal::g_current_runner != nullptr;
}

}  // namespace base
