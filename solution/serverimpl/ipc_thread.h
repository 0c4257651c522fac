#pragma once

// Work handed to the IPC thread, where the servers' bindings live, and the
// fence that lets a closed binding's last request finish first.

#include <functional>

#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/core.h"

namespace com::pluginsystem::plugin {

// Runs `task` on the IPC thread and returns once it has run there, or
// inline when called on that thread or when IPC is down. False when the IPC
// thread stopped before it got to the task.
inline bool run_on_ipc_thread(const std::function<void()>& task) {
    auto runner = mojo::core::GetIOTaskRunner();
    if (!runner) {
        if (task) task();
        return true;
    }
    auto run = [](const std::function<void()>* work) {
        if (*work) (*work)();
    };
    return ::base::PostTaskAndWait(*runner, FROM_HERE, ::base::BindOnce(run, &task));
}

// Returns once the IPC thread has finished the task it is running, so that a
// request of a binding that was just closed no longer uses its server.
inline void wait_for_ipc_thread() {
    run_on_ipc_thread({});
}

}  // namespace com::pluginsystem::plugin
