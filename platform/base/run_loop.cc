/*
 * Running and quitting meet in a shared State that holds the thread's message loop and the quit
 * flags. The closures bind that State rather than the RunLoop, so they stay usable after it is
 * destroyed.
 */
#include "platform/base/run_loop.h"

#include "platform/base/internal/message_loop.h"

namespace base {

struct RunLoop::State {
    std::shared_ptr<internal::MessageLoop> loop;
    internal::RunState run;

    void Quit() {
        run.quit.store(true, std::memory_order_release);
        // The flag is stored before the wake-up, so the woken loop can find the request.
        if (loop) loop->WakeUp();
    }
    void QuitWhenIdle() {
        run.quit_when_idle.store(true, std::memory_order_release);
        if (loop) loop->WakeUp();
    }
};

namespace {
std::shared_ptr<internal::MessageLoop> CurrentLoop() {
    internal::MessageLoop* loop = internal::MessageLoop::Current();
    return loop ? loop->shared_from_this() : nullptr;
}
}  // namespace

RunLoop::RunLoop(Type) : state_(std::make_shared<State>()) {
    state_->loop = CurrentLoop();
}

RunLoop::~RunLoop() = default;

void RunLoop::Run(const Location&) {
    // A RunLoop built before its thread had a loop looks again here; still without one, Run
    // returns at once.
    if (!state_->loop) state_->loop = CurrentLoop();
    if (!state_->loop || !state_->loop->RunsOnCurrentThread()) return;
    state_->loop->Run(&state_->run);
}

void RunLoop::RunUntilIdle() {
    QuitWhenIdle();
    Run();
}

void RunLoop::Quit() {
    state_->Quit();
}

void RunLoop::QuitWhenIdle() {
    state_->QuitWhenIdle();
}

RepeatingClosure RunLoop::QuitClosure() {
    return BindRepeating(&State::Quit, state_);
}

RepeatingClosure RunLoop::QuitWhenIdleClosure() {
    return BindRepeating(&State::QuitWhenIdle, state_);
}

}  // namespace base
