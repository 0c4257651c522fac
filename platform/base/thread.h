// A named thread that runs a message loop.
//
// Threading: Start, Stop and the destructor belong to the owning thread (not
// to the thread itself); task_runner() may be used from any thread, also
// while the owner starts or stops it. Stop joins the thread; tasks still
// queued are destroyed unrun, and later posts are dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/lock.h"
#include "platform/base/message_pump_type.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"

namespace base {

namespace internal {
class MessageLoop;
}

class Thread {
public:
    struct Options {
        Options() = default;
        Options(MessagePumpType type, size_t size) : message_pump_type(type), stack_size(size) {}
        MessagePumpType message_pump_type = MessagePumpType::DEFAULT;
        size_t stack_size = 0;  // 0: the system default
    };

    explicit Thread(const std::string& name);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Stops the thread when it runs.
    virtual ~Thread();

    bool Start();
    // Returns once the thread is created (tasks posted before it runs its
    // loop wait for it); false when it could not start or is already running.
    bool StartWithOptions(const Options& options);
    void Stop();
    bool IsRunning() const;

    // Null before Start and after Stop.
    scoped_refptr<SingleThreadTaskRunner> task_runner() const EXCLUDES(runner_mu_);
    const std::string& thread_name() const { return name_; }

private:
    struct State;
    std::string name_;
    std::unique_ptr<State> state_;
    // state_'s runner, for other threads than the owner.
    mutable Lock runner_mu_;
    scoped_refptr<SingleThreadTaskRunner> runner_ GUARDED_BY(runner_mu_);
};

}  // namespace base
