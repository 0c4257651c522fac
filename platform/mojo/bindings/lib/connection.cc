#include "platform/mojo/bindings/lib/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/scoped_fd.h"

#include "platform/base/location.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"

namespace mojo {
namespace internal {
namespace {

// Reads per notification before yielding to other tasks on the runner.
constexpr int kMaxReadsPerNotification = 64;

void LogConnectionError(const char* interface_name, const std::string& what) {
    LogBindingsError(std::string(interface_name ? interface_name : "?") + ": " + what + "; closing the connection");
}

// Without a wake-up descriptor a waiting thread looks again this often.
constexpr int kSyncWaitSliceMs = 10;

// What a waiting thread reads ahead for the runner, at most: as many
// messages as the runner takes per notification, the pipe's high-water mark
// in bytes, and the descriptors of one message. At the bound it stops reading
// until the runner has taken some.
constexpr size_t kMaxReadAheadMessages = kMaxReadsPerNotification;
constexpr size_t kMaxReadAheadHandles = 64;

// What a queued message costs in memory, bookkeeping included.
size_t QueuedCost(const Message& message) {
    return sizeof(Message) + message.data_num_bytes() + message.handles()->size() * sizeof(ScopedHandle);
}

std::string UnknownReplyText(uint64_t request_id) {
    return "reply with unknown request id " + std::to_string(request_id);
}

thread_local Connection::SyncReplyCapture* g_sync_capture = nullptr;

void Wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof(one));
    (void)n;
}

}  // namespace

std::shared_ptr<Connection> Connection::Create(ScopedMessagePipeHandle pipe,
                                               scoped_refptr<base::SequencedTaskRunner> runner,
                                               const char* interface_name, std::unique_ptr<MessageReceiver> validator,
                                               std::unique_ptr<MessageReceiverWithResponderStatus> stub) {
    std::shared_ptr<Connection> connection(
        new Connection(std::move(pipe), std::move(runner), interface_name, std::move(validator), std::move(stub)));
    connection->Start();
    return connection;
}

Connection::Connection(ScopedMessagePipeHandle pipe, scoped_refptr<base::SequencedTaskRunner> runner,
                       const char* interface_name, std::unique_ptr<MessageReceiver> validator,
                       std::unique_ptr<MessageReceiverWithResponderStatus> stub)
    : runner_(std::move(runner)),
      interface_name_(interface_name),
      validator_(std::move(validator)),
      stub_(std::move(stub)),
      pipe_(std::move(pipe)) {
    // A bound pipe is never handed back, so never sent on.
    AllowReadAhead(pipe_.get());
}

Connection::~Connection() = default;

void Connection::Start() {
    if (runner_->RunsTasksInCurrentSequence()) {
        StartOnRunner();
        return;
    }
    if (!runner_->PostTask(FROM_HERE, base::BindOnce(&Connection::StartOnRunner, shared_from_this())))
        ShutDownWithoutRunner();
}

void Connection::StartOnRunner() {
    watcher_ = std::make_unique<SimpleWatcher>(FROM_HERE, SimpleWatcher::ArmingPolicy::AUTOMATIC, runner_);
    WatchPipe(MOJO_HANDLE_SIGNAL_READABLE);
}

void Connection::WatchPipe(MojoHandleSignals signals) {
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
                                                    base::BindRepeating(&Connection::OnWritable, weak_from_this()))
                                  : watcher_->Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                                                    base::BindRepeating(&Connection::OnReady, weak_from_this()));
    if (result != MOJO_RESULT_OK) {
        LogConnectionError(interface_name_, "cannot watch the pipe");
        HandleError();
    }
}

void Connection::OnWritable(MojoResult result) {
    if (result == MOJO_RESULT_CANCELLED) return;
    // Drained, or the peer is gone: either way reading goes on, and a lost
    // peer is then seen after what it sent before.
    WatchPipe(MOJO_HANDLE_SIGNAL_READABLE);
}

MojoResult Connection::Write(Message* message) {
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
    if (result == MOJO_RESULT_RESOURCE_EXHAUSTED)
        LogBindingsError(std::string(interface_name_) + ": message of " + std::to_string(message->data_num_bytes()) +
                         " bytes exceeds the pipe's limit; not sent");
    return result;
}

bool Connection::Accept(Message* message) {
    return Write(message) == MOJO_RESULT_OK;
}

bool Connection::AcceptWithResponder(Message* message, std::unique_ptr<MessageReceiver> responder) {
    uint64_t request_id = 0;
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen) return false;  // the forwarder is destroyed unrun
        request_id = next_request_id_++;
        message->set_request_id(request_id);
        // Registered before the write: the reply may arrive before it returns.
        responders_.emplace(request_id, std::move(responder));
    }
    SyncReplyCapture* capture = g_sync_capture && g_sync_capture->connection_ == this && !g_sync_capture->request_id_
                                    ? g_sync_capture
                                    : nullptr;
    if (capture) {
        // Marked before the write, so that whoever reads the reply hands it over.
        base::AutoLock read_lock(read_mutex_);
        awaited_.emplace(request_id, std::nullopt);
        capture->request_id_ = request_id;
    }
    if (Write(message) == MOJO_RESULT_OK) return true;
    if (capture) {
        base::AutoLock read_lock(read_mutex_);
        awaited_.erase(request_id);
        capture->request_id_ = 0;
    }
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

Connection::SyncReplyCapture::SyncReplyCapture(Connection* connection)
    : connection_(connection), outer_(g_sync_capture) {
    g_sync_capture = this;
}

Connection::SyncReplyCapture::~SyncReplyCapture() {
    g_sync_capture = outer_;
}

SyncCallResult Connection::WaitForReply(uint64_t request_id, base::TimeTicks deadline) {
    if (stub_) return SyncCallResult::kDisconnected;  // a receiver awaits no reply
    // One per thread, kept: a thread waits for one reply at a time (a nested
    // wait from a callback ends before the outer one looks again).
    thread_local base::ScopedFD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    MessagePipeHandle pipe;
    {
        base::AutoLock lock(mutex_);
        sync_wake_fds_[request_id] = wake.get();
        pipe = pipe_.get();
    }
    // What this thread reads wakes nobody else; the runner is told of what
    // is left once the wait ends.
    std::optional<ScopedDirectRead> direct_read(std::in_place, pipe);
    auto stop_waiting = [this, request_id, &direct_read] {
        direct_read.reset();
        base::AutoLock lock(mutex_);
        sync_wake_fds_.erase(request_id);
    };
    // The reply was just asked for: the first look is the wait.
    bool first_pass = true;
    for (;;) {
        ReplyLook look = LookForReply(request_id, !first_pass, deadline);
        first_pass = false;
        if (!look.awaited) {
            stop_waiting();
            return SyncCallResult::kDisconnected;
        }
        if (look.queued_any || look.failed) PostDrain(MOJO_RESULT_OK);
        if (look.reply) {
            stop_waiting();
            if (DispatchReply(&*look.reply)) return SyncCallResult::kReplied;
            RaiseError();
            return SyncCallResult::kDisconnected;
        }
        if (!look.open || look.failed) {
            stop_waiting();
            return SyncCallResult::kDisconnected;
        }
        if (look.expired) {
            stop_waiting();
            // Not awaited any more: a late reply runs on the runner.
            return SyncCallResult::kTimedOut;
        }
        WaitForMore(look, wake.get(), deadline);
    }
}

Connection::ReplyLook Connection::LookForReply(uint64_t request_id, bool read, base::TimeTicks deadline) {
    ReplyLook look;
    base::AutoLock read_lock(read_mutex_);
    auto it = awaited_.find(request_id);
    if (it == awaited_.end()) {
        look.awaited = false;
        return look;
    }
    {
        base::AutoLock lock(mutex_);
        look.open = state_ == State::kOpen;
        look.handle = pipe_.get();
    }
    if (look.open && read) ReadUntilReplyLocked(request_id, &it->second, deadline, &look);
    // Decided once: a wait that gives up must stop the reply from
    // being parked for it, or the reply would never run.
    look.expired = read && deadline <= base::TimeTicks::Now();
    if (it->second) {
        look.reply = std::move(it->second);
        awaited_.erase(it);
    } else if (!look.open || look.failed || look.expired) {
        awaited_.erase(it);
    }
    return look;
}

void Connection::ReadUntilReplyLocked(uint64_t request_id, const std::optional<Message>* reply,
                                      base::TimeTicks deadline, ReplyLook* look) {
    // Reads what there is, up to the deadline and the read-ahead bound:
    // others' replies are queued for the runner, and reading stops at the
    // awaited reply.
    while (!*reply) {
        if (ReadAheadFullLocked()) {
            look->at_bound = true;
            return;
        }
        if (deadline <= base::TimeTicks::Now()) return;
        std::vector<uint8_t> bytes;
        std::vector<ScopedHandle> handles;
        const MojoResult read = ReadMessageRaw(look->handle, &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (read == MOJO_RESULT_SHOULD_WAIT) return;
        if (read != MOJO_RESULT_OK) {
            look->failed = true;  // the peer is gone, or the pipe closed under us
            return;
        }
        Message message(std::move(bytes), std::move(handles));
        bool invalid = false;
        if (ParkAwaitedReply(&message, request_id, &invalid)) continue;
        // Checked here, not only on the runner: what answers no
        // request would otherwise be read ahead without end.
        if (!invalid) invalid = !AnswersARequest(&message);
        look->queued_any = true;
        if (invalid) {
            // The runner closes the connection after what came before.
            queued_.emplace_back(std::nullopt);
            look->failed = true;
            return;
        }
        read_ahead_cost_ += QueuedCost(message);
        read_ahead_handles_ += message.handles()->size();
        queued_.emplace_back(std::move(message));
    }
}

void Connection::WaitForMore(const ReplyLook& look, int wake_fd, base::TimeTicks deadline) {
    int64_t timeout_ms = std::max<int64_t>(0, ((deadline - base::TimeTicks::Now()).InMicroseconds() + 999) / 1000);
    if (wake_fd < 0 && timeout_ms > kSyncWaitSliceMs) timeout_ms = kSyncWaitSliceMs;
    if (timeout_ms > (1 << 30)) timeout_ms = 1 << 30;
    if (!look.at_bound) {
        WaitForReadable(look.handle, wake_fd, static_cast<int>(timeout_ms));
    } else if (wake_fd >= 0) {
        // Until the runner takes what was read ahead (or hands over the
        // reply it read itself), or the connection ends.
        pollfd woken = {wake_fd, POLLIN, 0};
        if (::poll(&woken, 1, static_cast<int>(timeout_ms)) > 0) {
            uint64_t count = 0;
            ssize_t n = ::read(wake_fd, &count, sizeof(count));
            (void)n;
        }
    } else {
        ::poll(nullptr, 0, static_cast<int>(timeout_ms));
    }
}

bool Connection::ReadAheadFullLocked() const {
    return queued_.size() >= kMaxReadAheadMessages || read_ahead_handles_ >= kMaxReadAheadHandles ||
           read_ahead_cost_ >= core::GetConfiguration().queue_high_water_num_bytes;
}

bool Connection::AnswersARequest(Message* message) {
    if (!ValidateReply(message)) return false;  // reported
    {
        base::AutoLock lock(mutex_);
        if (responders_.count(message->request_id())) return true;
    }
    LogConnectionError(interface_name_, UnknownReplyText(message->request_id()));
    return false;
}

bool Connection::ParkAwaitedReply(Message* message, uint64_t reader_request_id, bool* invalid) {
    *invalid = false;
    if (message->ValidateHeader() != VALIDATION_ERROR_NONE || !message->has_flag(Message::kFlagIsResponse))
        return false;
    auto it = awaited_.find(message->request_id());
    if (it == awaited_.end() || it->second) return false;
    if (!ValidateReply(message)) {
        *invalid = true;
        return false;
    }
    it->second = std::move(*message);
    // A thread that read its own reply needs no wake-up; a stale one would
    // end its next wait at once for nothing.
    if (it->first == reader_request_id) return true;
    base::AutoLock lock(mutex_);
    auto wake = sync_wake_fds_.find(it->first);
    if (wake != sync_wake_fds_.end()) Wake(wake->second);
    return true;
}

Connection::Next Connection::TakeNext(bool queued_only, Message* message) {
    base::AutoLock read_lock(read_mutex_);
    for (;;) {
        if (!queued_.empty()) {
            const bool was_full = ReadAheadFullLocked();
            std::optional<Message> next = std::move(queued_.front());
            queued_.pop_front();
            if (next) {
                read_ahead_cost_ -= QueuedCost(*next);
                read_ahead_handles_ -= next->handles()->size();
            }
            if (was_full) {
                // A waiting thread stopped at the bound reads on.
                base::AutoLock lock(mutex_);
                WakeSyncWaitersLocked();
            }
            if (!next) return Next::kInvalid;
            *message = std::move(*next);
            return Next::kMessage;
        }
        if (queued_only) return Next::kNone;
        MessagePipeHandle handle;
        {
            base::AutoLock lock(mutex_);
            if (state_ != State::kOpen) return Next::kNone;
            handle = pipe_.get();
        }
        std::vector<uint8_t> bytes;
        std::vector<ScopedHandle> handles;
        const MojoResult read = ReadMessageRaw(handle, &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (read == MOJO_RESULT_SHOULD_WAIT) return Next::kNone;
        if (read == MOJO_RESULT_FAILED_PRECONDITION) return Next::kFailed;
        if (read != MOJO_RESULT_OK) return Next::kNone;  // closed under us
        Message read_message(std::move(bytes), std::move(handles));
        bool invalid = false;
        if (!awaited_.empty() && ParkAwaitedReply(&read_message, 0, &invalid)) continue;
        if (invalid) return Next::kInvalid;
        *message = std::move(read_message);
        return Next::kMessage;
    }
}

void Connection::PostDrain(MojoResult result) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&Connection::OnReady, weak_from_this(), result));
}

void Connection::WakeSyncWaitersLocked() {
    for (const auto& entry : sync_wake_fds_) Wake(entry.second);
}

void Connection::set_disconnect_handler(base::OnceClosure handler) {
    base::OnceClosure previous;
    base::AutoLock lock(mutex_);
    if (state_ == State::kErrored || state_ == State::kClosed) return;  // dropped outside the lock below
    previous = std::move(disconnect_handler_);
    disconnect_handler_ = std::move(handler);
}

bool Connection::is_connected() const {
    base::AutoLock lock(mutex_);
    return state_ == State::kOpen;
}

Connection::Detached Connection::Detach(State next) {
    Detached out;
    base::AutoLock lock(mutex_);
    if (state_ == State::kClosed || (next == State::kErrored && state_ == State::kErrored)) return out;
    state_ = next;
    WakeSyncWaitersLocked();
    out.handler = std::move(disconnect_handler_);
    out.responders = std::move(responders_);
    responders_.clear();
    out.pipe = std::move(pipe_);
    out.taken = true;
    return out;
}

void Connection::Close() {
    Detached detached = Detach(State::kClosed);
    if (!detached.taken) return;
    detached.pipe.reset();
    DropWatcher();
    // The handler and the forwarders are destroyed on return, unrun.
}

void Connection::RaiseError() {
    {
        base::AutoLock lock(mutex_);
        if (state_ != State::kOpen) return;
        // Stops further dispatch at once; the close itself runs on the runner.
        state_ = State::kErrorPending;
        WakeSyncWaitersLocked();
    }
    if (!runner_->PostTask(FROM_HERE, base::BindOnce(&Connection::HandleError, shared_from_this())))
        ShutDownWithoutRunner();
}

void Connection::PauseReading() {
    paused_.store(true, std::memory_order_release);
}

void Connection::ResumeReading() {
    if (!paused_.exchange(false, std::memory_order_acq_rel)) return;
    runner_->PostTask(FROM_HERE, base::BindOnce(
                                     [](std::weak_ptr<Connection> weak) {
                                         auto self = weak.lock();
                                         if (!self || !self->parked_ || self->paused_.load()) return;
                                         self->parked_ = false;
                                         self->WatchPipe(MOJO_HANDLE_SIGNAL_READABLE);
                                         // What a waiting thread queued has no readiness to announce it.
                                         self->PostDrain(MOJO_RESULT_OK);
                                     },
                                     weak_from_this()));
}

void Connection::HandleError() {
    Detached detached = Detach(State::kErrored);
    if (!detached.taken) return;
    // The peer sees its end closed and runs its own handler.
    detached.pipe.reset();
    DropWatcher();
    detached.responders.clear();
    // Last: the handler may rebind the remote or receiver that owned us.
    if (!detached.handler.is_null()) std::move(detached.handler).Run();
}

// No callback runs once the runner is gone; everything is dropped here.
void Connection::ShutDownWithoutRunner() {
    Detach(State::kErrored);
}

void Connection::DropWatcher() {
    if (!runner_->RunsTasksInCurrentSequence()) {
        // The watcher belongs to the runner; the task keeps us alive until then.
        runner_->PostTask(FROM_HERE, base::BindOnce(&Connection::DropWatcher, shared_from_this()));
        return;
    }
    if (!watcher_) return;
    watcher_->Cancel();
    // We may be inside the watcher's own callback: destroy it afterwards.
    runner_->DeleteSoon(FROM_HERE, std::move(watcher_));
}

void Connection::OnReady(MojoResult result) {
    if (result == MOJO_RESULT_CANCELLED) return;
    // The peer is gone and everything it sent was read: what a waiting
    // thread queued is still dispatched before the close.
    const bool queued_only = result != MOJO_RESULT_OK;
    for (int i = 0; i < kMaxReadsPerNotification; ++i) {
        if (paused_.load(std::memory_order_acquire)) {
            // Safe inside the watcher's own callback; ResumeReading watches again.
            parked_ = true;
            if (watcher_) watcher_->Cancel();
            return;
        }
        if (stub_) {
            MessagePipeHandle handle;
            {
                base::AutoLock lock(mutex_);
                if (state_ != State::kOpen) return;
                handle = pipe_.get();
            }
            if (IsOutputBacklogged(handle)) {
                WatchPipe(MOJO_HANDLE_SIGNAL_WRITABLE);
                return;
            }
        }
        Message message;
        switch (TakeNext(queued_only, &message)) {
            case Next::kNone:
                if (queued_only) HandleError();
                return;
            case Next::kFailed:
            case Next::kInvalid:
                HandleError();
                return;
            case Next::kMessage:
                break;
        }
        if (!Dispatch(&message)) {
            HandleError();
            return;
        }
    }
    // Queued messages have no readiness of the pipe to announce them.
    bool more_queued;
    {
        base::AutoLock read_lock(read_mutex_);
        more_queued = !queued_.empty();
    }
    if (more_queued || queued_only) PostDrain(result);
}

bool Connection::CheckHeader(Message* message) {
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
    return true;
}

bool Connection::Dispatch(Message* message) {
    if (!stub_) return ValidateReply(message) && DispatchReply(message);
    if (!CheckHeader(message)) return false;
    if (message->has_flag(Message::kFlagIsResponse)) {
        LogConnectionError(interface_name_, "reply on a receiving connection");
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

bool Connection::ValidateReply(Message* message) {
    if (!CheckHeader(message)) return false;
    if (!message->has_flag(Message::kFlagIsResponse)) {
        LogConnectionError(interface_name_, "request on a sending connection");
        return false;
    }
    return validator_->Accept(message);
}

bool Connection::DispatchReply(Message* message) {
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
        LogConnectionError(interface_name_, UnknownReplyText(message->request_id()));
        return false;
    }
    const bool handled = responder->Accept(message);
    if (!handled) LogConnectionError(interface_name_, "reply not handled");
    return handled;
}

ResponderThunk::~ResponderThunk() {
    if (answered_) return;
    // The reply callback was dropped unrun: close so the caller stops waiting.
    if (auto connection = connection_.lock()) {
        LogConnectionError(connection->interface_name(), "reply callback dropped without a reply");
        connection->RaiseError();
    }
}

bool ResponderThunk::Accept(Message* message) {
    auto connection = connection_.lock();
    if (!connection) {
        answered_ = true;
        return false;
    }
    const MojoResult result = connection->Write(message);
    // A reply the pipe refused (too large) counts as unanswered.
    answered_ = result == MOJO_RESULT_OK || result == MOJO_RESULT_FAILED_PRECONDITION;
    return result == MOJO_RESULT_OK;
}

bool ResponderThunk::IsConnected() {
    auto connection = connection_.lock();
    return connection && connection->is_connected();
}

bool SendMessage(MessageReceiverWithResponder& receiver, Message& message, std::unique_ptr<MessageReceiver> responder) {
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
