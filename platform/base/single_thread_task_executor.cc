/*
 * Binds a new message loop to the constructing thread and hands out one task runner for it.
 */
#include "platform/base/single_thread_task_executor.h"

#include "platform/base/internal/message_loop.h"

namespace base {

SingleThreadTaskExecutor::SingleThreadTaskExecutor(MessagePumpType type)
    : type_(type),
      loop_(std::make_shared<internal::MessageLoop>(type)),
      runner_(std::make_shared<internal::LoopTaskRunner>(loop_)) {
    loop_->BindToCurrentThread(runner_);
}

SingleThreadTaskExecutor::~SingleThreadTaskExecutor() {
    // Shutdown runs first, while the loop is still bound to this thread.
    loop_->Shutdown();
    loop_->UnbindFromCurrentThread();
}

scoped_refptr<SingleThreadTaskRunner> SingleThreadTaskExecutor::task_runner() const {
    return runner_;
}

}  // namespace base
