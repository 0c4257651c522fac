/*
 * Carries interface messages over one message pipe, with sending on the calling thread and reading
 * on the runner. Incoming traffic goes from OnReady through Dispatch, which checks header and
 * validator and then hands requests to the stub or replies to the responder stored under their id.
 * A ResponderThunk brings the stub's reply back through Write. The mutex guards the state, the
 * pipe, the disconnect handler and the responders, and it is released before callbacks, pipe calls
 * or destructors of detached objects run. Closing goes through Detach, which decides which caller
 * gets to release what the endpoint held.
 */
#include "platform/mojo/bindings/lib/endpoint.h"

#include <utility>
#include <vector>

#include "platform/base/location.h"
#include "platform/mojo/bindings/lib/log.h"

namespace mojo {
namespace internal {
namespace {

// Reads per notification before yielding to other tasks on the runner.
constexpr int kMaxReadsPerNotification = 64;

// Only writes the log line; the caller must still close, by returning false to OnReady or by
// calling HandleError or RaiseError. A null name gives, for example, "?: cannot watch the pipe;
// closing the connection".
void LogConnectionError(const char* interface_name, const std::string& what) {
    LogBindingsError(std::string(interface_name ? interface_name : "?") + ": " + what + "; closing the connection");
}

}  // namespace

std::shared_ptr<Endpoint> Endpoint::Create(ScopedMessagePipeHandle pipe,
                                           scoped_refptr<base::SequencedTaskRunner> runner, const char* interface_name,
                                           std::unique_ptr<MessageReceiver> validator,
                                           std::unique_ptr<MessageReceiverWithResponderStatus> stub) {
    std::shared_ptr<Endpoint> endpoint(
        new Endpoint(std::move(pipe), std::move(runner), interface_name, std::move(validator), std::move(stub)));
    // Starting is kept out of the constructor because Start and WatchPipe bind shared_from_this()
    // and weak_from_this(), which work only once a shared_ptr owns the object.
    endpoint->Start();
    return endpoint;
}

Endpoint::Endpoint(ScopedMessagePipeHandle pipe, scoped_refptr<base::SequencedTaskRunner> runner,
                   const char* interface_name, std::unique_ptr<MessageReceiver> validator,
                   std::unique_ptr<MessageReceiverWithResponderStatus> stub)
    : runner_(std::move(runner)),
      interface_name_(interface_name),
      validator_(std::move(validator)),
      stub_(std::move(stub)),
      pipe_(std::move(pipe)) {}

Endpoint::~Endpoint() = default;

void Endpoint::Start() {
    if (runner_->RunsTasksInCurrentSequence()) {
        StartOnRunner();
        return;
    }
    if (!runner_->PostTask(FROM_HERE, base::BindOnce(&Endpoint::StartOnRunner, shared_from_this())))
        ShutDownWithoutRunner();
}

void Endpoint::StartOnRunner() {
    watcher_ = std::make_unique<SimpleWatcher>(FROM_HERE, SimpleWatcher::ArmingPolicy::AUTOMATIC, runner_);
    WatchPipe(MOJO_HANDLE_SIGNAL_READABLE);
}

// One watcher serves both directions, so the endpoint waits either for input or for room to write,
// not for both. The callbacks hold weak references because the endpoint owns the watcher, and
// strong ones would form a cycle that keeps both alive.
void Endpoint::WatchPipe(MojoHandleSignals signals) {
    MessagePipeHandle handle;
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen || !watcher_) return;
        handle = pipe_.get();
    }
    // Safe inside the watcher's own callback: the old watch ends here.
    watcher_->Cancel();
    const MojoResult result = signals == MOJO_HANDLE_SIGNAL_WRITABLE
                                  ? watcher_->Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                                                    base::BindRepeating(&Endpoint::OnWritable, weak_from_this()))
                                  : watcher_->Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                                                    base::BindRepeating(&Endpoint::OnReady, weak_from_this()));
    if (result != MOJO_RESULT_OK) {
        LogConnectionError(interface_name_, "cannot watch the pipe");
        HandleError();
    }
}

void Endpoint::OnWritable(MojoResult result) {
    if (result == MOJO_RESULT_CANCELLED) return;
    // Drained, or the peer is gone: either way reading goes on, and a lost
    // peer is then seen after what it sent before.
    WatchPipe(MOJO_HANDLE_SIGNAL_READABLE);
}

// The lock covers only the state check and the copy of the handle value, so a slow write does not
// block other threads. When the state is no longer open, the early return leaves the attached
// handles with the message. The raw call takes plain values, so ownership is given up only after
// its result is known; on results other than the two tested below, the message still owns its
// handles.
MojoResult Endpoint::Write(Message* message) {
    MessagePipeHandle handle;
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen) return MOJO_RESULT_FAILED_PRECONDITION;
        handle = pipe_.get();
    }
    std::vector<ScopedHandle>* handles = message->mutable_handles();
    std::vector<MojoHandle> values;
    values.reserve(handles->size());
    for (const auto& h : *handles) values.push_back(h.get().value());
    // A handle value is never reused, so a concurrent Close only makes this
    // write fail.
    const MojoResult result =
        WriteMessageRaw(handle, message->data(), message->data_num_bytes(), values.empty() ? nullptr : values.data(),
                        values.size(), MOJO_WRITE_MESSAGE_FLAG_NONE);
    if (result == MOJO_RESULT_OK || result == MOJO_RESULT_FAILED_PRECONDITION) {
        // The pipe took the handles (or closed them with the dropped message).
        for (auto& h : *handles) h.release();
        handles->clear();
    }
    // An oversized message is logged but does not close the connection here; the caller learns of
    // it from the result.
    if (result == MOJO_RESULT_RESOURCE_EXHAUSTED)
        LogBindingsError(std::string(interface_name_) + ": message of " + std::to_string(message->data_num_bytes()) +
                         " bytes exceeds the pipe's limit; not sent");
    return result;
}

bool Endpoint::Accept(Message* message) {
    return Write(message) == MOJO_RESULT_OK;
}

bool Endpoint::AcceptWithResponder(Message* message, std::unique_ptr<MessageReceiver> responder) {
    uint64_t request_id = 0;
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen) return false;  // the forwarder is destroyed unrun
        // Ids start at 1 and rise by one under the lock, so concurrent requests get distinct keys
        // in the map.
        request_id = next_request_id_++;
        message->set_request_id(request_id);
        // Registered before the write: the reply may arrive before it returns.
        responders_.emplace(request_id, std::move(responder));
    }
    if (Write(message) == MOJO_RESULT_OK) return true;
    // No reply can come for an unsent request, so its responder is taken back out. A concurrent
    // close may have removed it already, hence the check. It is destroyed on return, outside the
    // lock, since its destructor may run code that calls into this endpoint.
    std::unique_ptr<MessageReceiver> dropped;
    {
        base::AutoLock lock(mutex_);
        auto it = responders_.find(request_id);
        if (it != responders_.end()) {
            dropped = std::move(it->second);
            responders_.erase(it);
        }
    }
    return false;
}

void Endpoint::set_disconnect_handler(base::OnceClosure handler) {
    // Declared before the lock so that it is destroyed after the unlock, because a replaced
    // handler may own objects whose destructors call back in. A handler set while an error is
    // pending is still stored, and HandleError will run it.
    base::OnceClosure previous;
    base::AutoLock lock(mutex_);
    if (state_ == State::kErrored || state_ == State::kClosed) return;  // dropped outside the lock below
    previous = std::move(disconnect_handler_);
    disconnect_handler_ = std::move(handler);
}

bool Endpoint::is_connected() const {
    base::AutoLock lock(mutex_);
    return state_ == State::kOpen;
}

// Picks one winner among competing closes: the state changes and the members move out under a
// single lock, and `taken` tells the caller that it won. If HandleError runs twice, the second
// call finds kErrored and gets `taken` false. A Close after an error still moves to kClosed, but
// finds the handler, responders and pipe already gone.
Endpoint::Detached Endpoint::Detach(State next) {
    Detached out;
    base::AutoLock lock(mutex_);
    if (state_ == State::kClosed || (next == State::kErrored && state_ == State::kErrored)) return out;
    state_ = next;
    out.handler = std::move(disconnect_handler_);
    out.responders = std::move(responders_);
    responders_.clear();
    out.pipe = std::move(pipe_);
    out.taken = true;
    return out;
}

// Also works while an error is pending: if it gets ahead of the posted HandleError, that task
// finds kClosed and the disconnect handler does not run.
void Endpoint::Close() {
    Detached detached = Detach(State::kClosed);
    if (!detached.taken) return;
    detached.pipe.reset();
    DropWatcher();
    // The handler and the forwarders are destroyed on return, unrun.
}

void Endpoint::RaiseError() {
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen) return;
        // Stops further dispatch at once; the close itself runs on the runner.
        state_ = State::kErrorPending;
    }
    // The bound shared pointer keeps the endpoint alive until the task has run, even if its owner
    // lets go in the meantime.
    if (!runner_->PostTask(FROM_HERE, base::BindOnce(&Endpoint::HandleError, shared_from_this())))
        ShutDownWithoutRunner();
}

void Endpoint::HandleError() {
    Detached detached = Detach(State::kErrored);
    if (!detached.taken) return;
    // The peer sees its end closed and runs its own handler.
    detached.pipe.reset();
    DropWatcher();
    // Cleared before the handler runs, so by then the forwarders of unanswered requests have been
    // destroyed.
    detached.responders.clear();
    // Last: the handler may rebind the remote or receiver that owned us.
    if (!detached.handler.is_null()) std::move(detached.handler).Run();
}

// No callback runs once the runner is gone; everything is dropped here.
void Endpoint::ShutDownWithoutRunner() {
    // The returned Detached is a temporary that dies at the end of this statement, after Detach
    // has unlocked; that closes the pipe and destroys the handler and responders unrun.
    Detach(State::kErrored);
}

void Endpoint::DropWatcher() {
    if (!runner_->RunsTasksInCurrentSequence()) {
        // The watcher belongs to the runner; the task keeps us alive until then.
        runner_->PostTask(FROM_HERE, base::BindOnce(&Endpoint::DropWatcher, shared_from_this()));
        return;
    }
    // Empty when watching never began or an earlier call already handed the watcher over, so
    // repeated calls do no harm.
    if (!watcher_) return;
    watcher_->Cancel();
    // We may be inside the watcher's own callback: destroy it afterwards.
    runner_->DeleteSoon(FROM_HERE, std::move(watcher_));
}

void Endpoint::OnReady(MojoResult result) {
    if (result == MOJO_RESULT_CANCELLED) return;
    if (result != MOJO_RESULT_OK) {
        HandleError();  // the peer is gone and everything before was read
        return;
    }
    // The state is checked again on each pass because the message just dispatched may have closed
    // the endpoint or raised an error. With 100 messages queued, one notification handles 64 and
    // leaves 36 in the pipe for a later one, as the watcher arms itself again.
    for (int i = 0; i < kMaxReadsPerNotification; ++i) {
        MessagePipeHandle handle;
        {
            base::AutoLock lock(mutex_);
            if (state_ != State::kOpen) return;
            handle = pipe_.get();
        }
        // Tested before the read, so a request that must wait stays in the pipe instead of being
        // held here. An endpoint without a stub skips this and goes on taking replies.
        if (stub_ && IsOutputBacklogged(handle)) {
            WatchPipe(MOJO_HANDLE_SIGNAL_WRITABLE);
            return;
        }
        std::vector<uint8_t> bytes;
        std::vector<ScopedHandle> handles;
        const MojoResult read = ReadMessageRaw(handle, &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (read == MOJO_RESULT_SHOULD_WAIT) return;
        if (read == MOJO_RESULT_FAILED_PRECONDITION) {
            HandleError();
            return;
        }
        if (read != MOJO_RESULT_OK) return;  // closed under us
        Message message(std::move(bytes), std::move(handles));
        if (!Dispatch(&message)) {
            HandleError();
            return;
        }
    }
}

bool Endpoint::Dispatch(Message* message) {
    const ValidationError header_error = message->ValidateHeader();
    if (header_error != VALIDATION_ERROR_NONE) {
        LogConnectionError(interface_name_,
                           std::string("bad message header: ") + ValidationErrorToString(header_error));
        return false;
    }
    if (message->name() & kControlMessageNameMask) {
        LogConnectionError(interface_name_, "unsupported control message");
        return false;
    }
    const bool is_response = message->has_flag(Message::kFlagIsResponse);
    if (stub_) {
        if (is_response) {
            LogConnectionError(interface_name_, "reply on a receiving endpoint");
            return false;
        }
        if (!validator_->Accept(message)) return false;  // reported by the validator
        bool handled;
        if (message->has_flag(Message::kFlagExpectsResponse))
            handled = stub_->AcceptWithResponder(message, std::make_unique<ResponderThunk>(weak_from_this()));
        else
            handled = stub_->Accept(message);
        if (!handled) LogConnectionError(interface_name_, "request not handled");
        return handled;
    }
    if (!is_response) {
        LogConnectionError(interface_name_, "request on a sending endpoint");
        return false;
    }
    // Validated before the lookup, so a malformed reply leaves its responder in the map for
    // HandleError to drop.
    if (!validator_->Accept(message)) return false;
    // Moved out under the lock but run after it is released, since a reply callback may send
    // another request and take the same mutex. Removal also makes each id good for one reply: a
    // second reply to request 1 finds no entry and closes the connection.
    std::unique_ptr<MessageReceiver> responder;
    {
        base::AutoLock lock(mutex_);
        auto it = responders_.find(message->request_id());
        if (it != responders_.end()) {
            responder = std::move(it->second);
            responders_.erase(it);
        }
    }
    if (!responder) {
        LogConnectionError(interface_name_, "reply with unknown request id " + std::to_string(message->request_id()));
        return false;
    }
    const bool handled = responder->Accept(message);
    if (!handled) LogConnectionError(interface_name_, "reply not handled");
    return handled;
}

ResponderThunk::~ResponderThunk() {
    if (answered_) return;
    // The reply callback was dropped unrun: close so the caller stops waiting.
    if (auto endpoint = endpoint_.lock()) {
        LogConnectionError(endpoint->interface_name(), "reply callback dropped without a reply");
        // RaiseError rather than HandleError, because the thunk may be destroyed on another thread
        // or in the middle of a dispatch; the close is posted to the runner.
        endpoint->RaiseError();
    }
}

bool ResponderThunk::Accept(Message* message) {
    auto endpoint = endpoint_.lock();
    if (!endpoint) {
        answered_ = true;
        return false;
    }
    // A closed connection counts as answered, as there is nothing left to close, yet the call
    // still returns false. After a refused size `answered_` stays false, so the destructor raises
    // the error unless a later reply gets through.
    const MojoResult result = endpoint->Write(message);
    // A reply the pipe refused (too large) counts as unanswered.
    answered_ = result == MOJO_RESULT_OK || result == MOJO_RESULT_FAILED_PRECONDITION;
    return result == MOJO_RESULT_OK;
}

bool ResponderThunk::IsConnected() {
    auto endpoint = endpoint_.lock();
    return endpoint && endpoint->is_connected();
}

bool SendMessage(MessageReceiverWithResponder& receiver, Message& message, std::unique_ptr<MessageReceiver> responder) {
    // Stops a message whose values could not be encoded, such as one marked by CheckArrayCount,
    // before it gets an id or reaches the pipe. The responder is destroyed unrun on return and the
    // connection stays open.
    if (message.has_serialization_error()) {
        LogBindingsError("message " + std::to_string(message.name()) + " not sent: " + message.serialization_error());
        return false;
    }
    return receiver.AcceptWithResponder(&message, std::move(responder));
}

bool SendMessage(MessageReceiver& receiver, Message& message) {
    if (message.has_serialization_error()) {
        LogBindingsError("message " + std::to_string(message.name()) + " not sent: " + message.serialization_error());
        return false;
    }
    return receiver.Accept(&message);
}

}  // namespace internal
}  // namespace mojo
