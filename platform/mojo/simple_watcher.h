// Watches one handle for signals and runs a callback on a task runner.
//
// A watch notifies MOJO_RESULT_OK when the condition is met,
// MOJO_RESULT_FAILED_PRECONDITION once the signals can never be met (the
// peer is gone and nothing is left to read; a peer-closed signal counts once:
// after it was reported, or after a read returned
// MOJO_RESULT_FAILED_PRECONDITION, further arming reports 9), and
// MOJO_RESULT_CANCELLED when the watched handle is closed. After a 9 or a 1
// the watch ends. AUTOMATIC arming re-arms after every MOJO_RESULT_OK
// notification; MANUAL needs Arm or ArmOrNotify.
//
// Threading: create, Watch, Arm, Cancel and destroy on the sequence of the
// watcher's task runner; the callback runs there. When that runner is the IO
// thread the callback runs directly, without a posted task. After Cancel or
// destruction the callback never runs.
#pragma once

#include <memory>

#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/mojo/system.h"

namespace mojo {

class SimpleWatcher {
public:
    using ReadyCallback = base::RepeatingCallback<void(MojoResult result)>;
    using ReadyCallbackWithState = base::RepeatingCallback<void(MojoResult result, const HandleSignalsState& state)>;

    enum class ArmingPolicy {
        AUTOMATIC,
        MANUAL,
    };

    SimpleWatcher(const base::Location& from_here, ArmingPolicy arming_policy,
                  scoped_refptr<base::SequencedTaskRunner> runner = base::SequencedTaskRunnerHandle::Get(),
                  const char* handler_tag = nullptr);
    SimpleWatcher(const SimpleWatcher&) = delete;
    SimpleWatcher& operator=(const SimpleWatcher&) = delete;
    ~SimpleWatcher();

    bool IsWatching() const;

    // MOJO_RESULT_OK; MOJO_RESULT_INVALID_ARGUMENT for an invalid handle;
    // MOJO_RESULT_FAILED_PRECONDITION without IPC support or without a
    // runner; MOJO_RESULT_ALREADY_EXISTS while already watching.
    MojoResult Watch(Handle handle, MojoHandleSignals signals, MojoTriggerCondition condition,
                     ReadyCallbackWithState callback);
    MojoResult Watch(Handle handle, MojoHandleSignals signals, MojoTriggerCondition condition, ReadyCallback callback);
    MojoResult Watch(Handle handle, MojoHandleSignals signals, ReadyCallback callback) {
        return Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED, std::move(callback));
    }

    void Cancel();

    // MOJO_RESULT_OK when armed; MOJO_RESULT_FAILED_PRECONDITION when the
    // condition is met already (or can never be met): *ready_result then
    // tells which notification is due. MOJO_RESULT_INVALID_ARGUMENT when not
    // watching.
    MojoResult Arm(MojoResult* ready_result = nullptr, HandleSignalsState* ready_state = nullptr);
    // Arms, or posts the due notification.
    void ArmOrNotify();

    Handle handle() const;
    ReadyCallbackWithState ready_callback() const;

    struct Context;

private:
    ArmingPolicy arming_policy_;
    scoped_refptr<base::SequencedTaskRunner> runner_;
    std::shared_ptr<Context> context_;
};

}  // namespace mojo
