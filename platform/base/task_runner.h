// Task runners: queues that run posted closures on one thread.
//
// Threading: PostTask and PostDelayedTask are safe from any thread. A task
// posted to a runner whose thread has stopped is dropped and destroyed at once
// (the post returns false); tasks still queued when the thread stops are
// destroyed unrun. Tasks posted from one thread run in posting order.
#pragma once

#include <memory>

#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/time.h"

namespace base {

class TaskRunner {
public:
    virtual ~TaskRunner() = default;

    bool PostTask(const Location& from_here, OnceClosure task) {
        return PostDelayedTask(from_here, std::move(task), TimeDelta());
    }
    virtual bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) = 0;
    virtual bool RunsTasksInCurrentSequence() const = 0;
};

class SequencedTaskRunner : public TaskRunner {
public:
    // Destroys the object on this runner's thread (or at once when the runner
    // has stopped).
    template <typename T>
    bool DeleteSoon(const Location& from_here, std::unique_ptr<T> object) {
        return PostTask(from_here, BindOnce([](std::unique_ptr<T>) {}, std::move(object)));
    }
};

class SingleThreadTaskRunner : public SequencedTaskRunner {
public:
    bool BelongsToCurrentThread() const { return RunsTasksInCurrentSequence(); }
};

// The runner of the calling thread's task executor (a base::Thread or a
// SingleThreadTaskExecutor); null when the thread has none.
class SequencedTaskRunnerHandle {
public:
    static scoped_refptr<SequencedTaskRunner> Get();
    static bool IsSet();
};

class ThreadTaskRunnerHandle {
public:
    static scoped_refptr<SingleThreadTaskRunner> Get();
    static bool IsSet();
};

}  // namespace base
