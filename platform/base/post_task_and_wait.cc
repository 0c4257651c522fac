#include "platform/base/post_task_and_wait.h"

#include <future>
#include <memory>
#include <utility>

namespace base {
namespace {

// Travels with the posted task and reports when it is gone, run or dropped.
class PendingTask {
public:
    PendingTask(OnceClosure task, std::promise<bool> gone) : task_(std::move(task)), gone_(std::move(gone)) {}
    PendingTask(const PendingTask&) = delete;
    PendingTask& operator=(const PendingTask&) = delete;
    ~PendingTask() {
        // What the task holds may refer to the waiter's frame: release it
        // before the waiter may return.
        task_.Reset();
        gone_.set_value(ran_);
    }

    void Run() {
        std::move(task_).Run();
        ran_ = true;
    }

private:
    OnceClosure task_;
    std::promise<bool> gone_;
    bool ran_ = false;
};

}  // namespace

bool PostTaskAndWait(TaskRunner& runner, const Location& from_here, OnceClosure task) {
    if (runner.RunsTasksInCurrentSequence()) {
        std::move(task).Run();
        return true;
    }
    std::promise<bool> gone;
    std::future<bool> ran = gone.get_future();
    auto pending = std::make_unique<PendingTask>(std::move(task), std::move(gone));
    // A refused post destroys the task at once, which reports it dropped.
    runner.PostTask(from_here,
                    BindOnce([](std::unique_ptr<PendingTask> pending) { pending->Run(); }, std::move(pending)));
    return ran.get();
}

}  // namespace base
