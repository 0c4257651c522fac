/*
 * Connects an endpoint's signal notifications to a callback on the watcher's sequence. Watch
 * registers a shared Context with the endpoint under a fresh id, and Arm asks for the next
 * notification. Notify brings that notification to the runner, and Deliver drops it if the watch,
 * owner or session has changed before running the callback. The Context can outlive the
 * SimpleWatcher because queued tasks hold references to it.
 */
#include "platform/mojo/simple_watcher.h"

#include <atomic>

#include "platform/mojo/core/core_state.h"
#include "platform/mojo/core/endpoint.h"
#include "platform/mojo/core/watch_context.h"

namespace mojo {

namespace {
// Ids start at 1 because a watch_id of 0 marks a context without a watch.
std::atomic<uint64_t> g_next_watch_id{1};
}

// Lives as long as any pending notification; everything but Notify runs on
// the watcher's sequence.
struct SimpleWatcher::Context : core::WatchContext, std::enable_shared_from_this<SimpleWatcher::Context> {
    SimpleWatcher* owner = nullptr;
    scoped_refptr<base::SequencedTaskRunner> runner;
    Handle handle;
    std::shared_ptr<core::Endpoint> endpoint;
    uint64_t watch_id = 0;
    uint64_t session = 0;
    ReadyCallbackWithState callback;

    void Notify(uint64_t id, MojoResult result, HandleSignalsState state, bool from_io) override {
        // Being on the right sequence is not enough to run directly: a notification raised outside
        // the IO handling is posted, so the callback does not run inside the call that raised it.
        if (from_io && runner->RunsTasksInCurrentSequence()) {
            Deliver(id, result, state);
            return;
        }
        runner->PostTask(FROM_HERE, base::BindOnce(&Context::Deliver, shared_from_this(), id, result, state));
    }

    void Deliver(uint64_t id, MojoResult result, HandleSignalsState state) {
        // Drops tasks queued for an earlier watch. If id 5 is queued, Cancel sets watch_id to 0
        // and a new Watch may set 6; neither equals 5.
        if (!owner || id != watch_id || !endpoint) return;
        // Nothing runs once IPC support is gone.
        if (core::CurrentSession() != session) return;
        // Cancel resets the stored callback, and the callback may itself cancel or destroy the
        // watcher, so a copy is run.
        ReadyCallbackWithState cb = callback;
        SimpleWatcher* watcher = owner;
        if (result != MOJO_RESULT_OK) watcher->Cancel();  // the watch ends with 9 or 1
        // Keeps the context readable after the callback, even if that destroyed the watcher.
        auto self = shared_from_this();
        cb.Run(result, state);
        // owner is tested before watcher is dereferenced, since the callback may have deleted it.
        // An unchanged id shows that the callback neither cancelled nor replaced this watch.
        if (self->owner && self->watch_id == id && result == MOJO_RESULT_OK &&
            watcher->arming_policy_ == ArmingPolicy::AUTOMATIC) {
            watcher->ArmOrNotify();
        }
    }
};

SimpleWatcher::SimpleWatcher(const base::Location&, ArmingPolicy arming_policy,
                             scoped_refptr<base::SequencedTaskRunner> runner, const char*)
    : arming_policy_(arming_policy), runner_(std::move(runner)), context_(std::make_shared<Context>()) {
    context_->owner = this;
    context_->runner = runner_;
}

SimpleWatcher::~SimpleWatcher() {
    Cancel();
    // Queued Deliver tasks still hold the context; a null owner makes them return early.
    context_->owner = nullptr;
}

bool SimpleWatcher::IsWatching() const {
    return context_->endpoint != nullptr;
}

MojoResult SimpleWatcher::Watch(Handle handle, MojoHandleSignals signals, MojoTriggerCondition condition,
                                ReadyCallbackWithState callback) {
    if (IsWatching()) return MOJO_RESULT_ALREADY_EXISTS;
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(handle.value());
    if (!endpoint || !callback) return MOJO_RESULT_INVALID_ARGUMENT;
    uint64_t session = core::CurrentSession();
    if (!runner_ || session == 0) return MOJO_RESULT_FAILED_PRECONDITION;
    uint64_t id = g_next_watch_id.fetch_add(1);
    // The context is filled in only after the endpoint accepts the watch, so a refusal leaves
    // IsWatching false and Watch can be tried again.
    MojoResult rv = endpoint->AddWatch(context_, id, signals, condition);
    if (rv != MOJO_RESULT_OK) return rv;
    context_->handle = handle;
    context_->endpoint = std::move(endpoint);
    context_->watch_id = id;
    context_->session = session;
    context_->callback = std::move(callback);
    if (arming_policy_ == ArmingPolicy::AUTOMATIC) ArmOrNotify();
    return MOJO_RESULT_OK;
}

MojoResult SimpleWatcher::Watch(Handle handle, MojoHandleSignals signals, MojoTriggerCondition condition,
                                ReadyCallback callback) {
    if (!callback) return MOJO_RESULT_INVALID_ARGUMENT;
    // Wraps the callback in one that drops the signal state, so both forms share the same
    // registration path.
    return Watch(handle, signals, condition,
                 base::BindRepeating(
                     [](const ReadyCallback& cb, MojoResult result, const HandleSignalsState&) { cb.Run(result); },
                     std::move(callback)));
}

void SimpleWatcher::Cancel() {
    if (!context_->endpoint) return;
    // Removal needs the id, so it comes before the fields are cleared. A repeated Cancel returns
    // at the check above.
    context_->endpoint->RemoveWatch(context_->watch_id);
    context_->endpoint.reset();
    context_->handle = Handle();
    context_->watch_id = 0;
    context_->callback.Reset();
}

MojoResult SimpleWatcher::Arm(MojoResult* ready_result, HandleSignalsState* ready_state) {
    if (!context_->endpoint) return MOJO_RESULT_INVALID_ARGUMENT;
    MojoResult local_result = MOJO_RESULT_OK;
    HandleSignalsState local_state;
    MojoResult rv = context_->endpoint->Arm(context_->watch_id, &local_result, &local_state);
    // The outputs are written just for this result; otherwise the caller's variables keep their
    // values.
    if (rv == MOJO_RESULT_FAILED_PRECONDITION) {
        if (ready_result) *ready_result = local_result;
        if (ready_state) *ready_state = local_state;
    }
    return rv;
}

void SimpleWatcher::ArmOrNotify() {
    if (!context_->endpoint) return;
    MojoResult ready_result = MOJO_RESULT_OK;
    HandleSignalsState ready_state;
    MojoResult rv = Arm(&ready_result, &ready_state);
    if (rv != MOJO_RESULT_FAILED_PRECONDITION) return;
    // Posting keeps the callback out of the caller's stack. If the condition already holds,
    // Deliver runs later with the id bound here, and under AUTOMATIC a successful delivery arms
    // again, so repeated readiness goes through the task queue instead of recursing.
    runner_->PostTask(FROM_HERE,
                      base::BindOnce(&Context::Deliver, context_, context_->watch_id, ready_result, ready_state));
}

Handle SimpleWatcher::handle() const {
    return context_->handle;
}

SimpleWatcher::ReadyCallbackWithState SimpleWatcher::ready_callback() const {
    return context_->callback;
}

}  // namespace mojo
