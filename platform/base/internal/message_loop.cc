#include "platform/base/internal/message_loop.h"

#include <boost/asio/post.hpp>

namespace base {
namespace internal {

namespace {
thread_local MessageLoop* g_current_loop = nullptr;
thread_local scoped_refptr<SingleThreadTaskRunner>* g_current_runner = nullptr;
thread_local RunState* g_current_run = nullptr;
}  // namespace

MessageLoop::MessageLoop(MessagePumpType type)
    : type_(type), work_(boost::asio::make_work_guard(io_context_)), timer_(io_context_) {}

MessageLoop::~MessageLoop() {
    Shutdown();
}

bool MessageLoop::Post(OnceClosure task, TimeDelta delay) {
    if (!task) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!accepting_) {
        lock.unlock();
        return false;  // task destroyed by the caller's scope
    }
    if (delay > TimeDelta()) {
        delayed_.push(DelayedTask{TimeTicks::Now() + delay, next_sequence_++, std::move(task)});
    } else {
        ready_.push_back(std::move(task));
    }
    ScheduleDrainLocked();
    return true;
}

void MessageLoop::ScheduleDrainLocked() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // Handlers never outlive the loop: they die with its io_context.
    boost::asio::post(io_context_, [this] { Drain(); });
}

void MessageLoop::Shutdown() {
    std::deque<OnceClosure> ready;
    std::vector<OnceClosure> delayed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    return accepting_;
}

void MessageLoop::Drain() {
    TimeTicks now = TimeTicks::Now();
    TimeTicks next_delayed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drain_scheduled_ = false;
        while (!delayed_.empty() && delayed_.top().run_time <= now) {
            ready_.push_back(std::move(delayed_.top().task));
            delayed_.pop();
        }
        if (!delayed_.empty()) next_delayed = delayed_.top().run_time;
    }
    if (!next_delayed.is_null() && (timer_target_.is_null() || next_delayed < timer_target_)) {
        timer_target_ = next_delayed;
        timer_.expires_at(next_delayed.ToChrono());
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            timer_target_ = TimeTicks();
            std::lock_guard<std::mutex> lock(mutex_);
            ScheduleDrainLocked();
        });
    }
    for (;;) {
        OnceClosure task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready_.empty()) return;
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        std::move(task).Run();
        RunState* run = g_current_run;
        if (run && run->quit.load(std::memory_order_acquire)) {
            io_context_.stop();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ready_.empty()) ScheduleDrainLocked();
            return;
        }
    }
}

bool MessageLoop::HasReadyWork() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ready_.empty() || (!delayed_.empty() && delayed_.top().run_time <= TimeTicks::Now());
}

void MessageLoop::BindToCurrentThread(scoped_refptr<SingleThreadTaskRunner> runner) {
    g_current_loop = this;
    delete g_current_runner;
    g_current_runner = new scoped_refptr<SingleThreadTaskRunner>(std::move(runner));
    thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
}

void MessageLoop::UnbindFromCurrentThread() {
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
        if (state->quit_when_idle.load(std::memory_order_acquire)) {
            io_context_.restart();
            while (!state->quit.load(std::memory_order_acquire) && io_context_.poll_one() > 0) {
            }
            if (!HasReadyWork()) break;
            continue;
        }
        io_context_.restart();
        io_context_.run_one();
    }
    state->running.store(false, std::memory_order_release);
    g_current_run = state->outer;
}

void MessageLoop::RunUntilIdle() {
    RunState state;
    state.quit_when_idle = true;
    Run(&state);
}

void MessageLoop::WakeUp() {
    boost::asio::post(io_context_, [this] {
        RunState* run = g_current_run;
        if (run && (run->quit.load(std::memory_order_acquire) || run->quit_when_idle.load(std::memory_order_acquire)))
            io_context_.stop();
    });
}

bool LoopTaskRunner::PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) {
    return loop_->Post(std::move(task), delay);
}

bool LoopTaskRunner::RunsTasksInCurrentSequence() const {
    return loop_->RunsOnCurrentThread();
}

std::shared_ptr<MessageLoop> LoopOf(const scoped_refptr<TaskRunner>& runner) {
    auto* loop_runner = dynamic_cast<LoopTaskRunner*>(runner.get());
    return loop_runner ? loop_runner->loop() : nullptr;
}

}  // namespace internal

scoped_refptr<SequencedTaskRunner> SequencedTaskRunnerHandle::Get() {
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
