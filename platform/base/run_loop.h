// Runs the current thread's task loop until quit.
//
// Threading: construct and Run on the thread that has the task executor.
// Quit, QuitWhenIdle and the quit closures are safe from any thread, also
// before Run (Run then returns at once) and after the RunLoop is gone.
#pragma once

#include <memory>

#include "platform/base/callback.h"
#include "platform/base/location.h"

namespace base {

class RunLoop {
public:
    enum class Type {
        kDefault,
        kNestableTasksAllowed,
    };

    explicit RunLoop(Type type = Type::kDefault);
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    void Run(const Location& location = Location::Current());
    // Runs the tasks that are ready, then returns.
    void RunUntilIdle();
    void Quit();
    // Quits once no task is ready any more.
    void QuitWhenIdle();
    RepeatingClosure QuitClosure();
    RepeatingClosure QuitWhenIdleClosure();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base
