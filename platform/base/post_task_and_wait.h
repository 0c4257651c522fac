// Posting a task to another thread's runner and waiting for its outcome.
#pragma once

#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/task_runner.h"

namespace base {

// Runs `task` on `runner` and returns once it has run there (true) or was
// dropped unrun because the runner stopped, before or while it was queued
// (false). The posted task owns everything it needs: nothing of it refers to
// this call's frame once it returns, and `task` is destroyed before it
// returns. On the runner's own thread `task` runs inline.
bool PostTaskAndWait(TaskRunner& runner, const Location& from_here, OnceClosure task);

}  // namespace base
