#include "platform/base/thread.h"

#include <pthread.h>

#include <boost/thread/thread.hpp>

#include "platform/base/internal/message_loop.h"

namespace base {

struct Thread::State {
    std::shared_ptr<internal::MessageLoop> loop;
    scoped_refptr<SingleThreadTaskRunner> runner;
    internal::RunState run;
    boost::thread thread;
};

Thread::Thread(const std::string& name) : name_(name) {}

Thread::~Thread() {
    Stop();
}

bool Thread::Start() {
    return StartWithOptions(Options());
}

bool Thread::StartWithOptions(const Options& options) {
    if (state_) return false;
    auto state = std::make_unique<State>();
    state->loop = std::make_shared<internal::MessageLoop>(options.message_pump_type);
    state->runner = std::make_shared<internal::LoopTaskRunner>(state->loop);
    State* raw = state.get();
    std::string name = name_;
    try {
        boost::thread::attributes attributes;
        if (options.stack_size > 0) attributes.set_stack_size(options.stack_size);
        // Not waited for: what is posted before the thread runs its loop
        // waits in the loop's queue, and a start costs the caller only the
        // thread's creation.
        state->thread = boost::thread(attributes, [raw, name] {
            // The kernel keeps 15 characters of a thread name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            raw->loop->BindToCurrentThread(raw->runner);
            raw->loop->Run(&raw->run);
            raw->loop->Shutdown();
            raw->loop->UnbindFromCurrentThread();
        });
    } catch (const std::exception&) {
        return false;
    }
    {
        AutoLock lock(runner_mu_);
        runner_ = state->runner;
    }
    state_ = std::move(state);
    return true;
}

void Thread::Stop() {
    if (!state_) return;
    if (state_->thread.get_id() == boost::this_thread::get_id()) {
        // A thread cannot join itself: it only leaves its loop.
        state_->run.quit.store(true, std::memory_order_release);
        return;
    }
    state_->run.quit.store(true, std::memory_order_release);
    state_->loop->WakeUp();
    if (state_->thread.joinable()) state_->thread.join();
    // Posts that raced with the end of the loop.
    state_->loop->Shutdown();
    {
        AutoLock lock(runner_mu_);
        runner_.reset();
    }
    state_.reset();
}

bool Thread::IsRunning() const {
    return state_ != nullptr;
}

scoped_refptr<SingleThreadTaskRunner> Thread::task_runner() const {
    AutoLock lock(runner_mu_);
    return runner_;
}

}  // namespace base
