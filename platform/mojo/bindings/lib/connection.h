// What a Remote or a Receiver holds: its bound end of an interface pipe.
// Writes from any thread, reads and dispatches on the binding's task runner,
// keeps the reply forwarders of the requests in flight and turns every
// connection error into one close.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/callback.h"
#include "platform/base/lock.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/base/time.h"
#include "platform/mojo/bindings/message.h"
#include "platform/mojo/bindings/message_receiver.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace mojo {

// How a wait for one reply on the calling thread ended (Remote::CallAndWaitForReply).
enum class SyncCallResult {
    // The reply's callback ran on the waiting thread.
    kReplied,
    // No reply in time; if one comes later its callback runs on the runner.
    kTimedOut,
    // Not sent, or the connection closed or failed first: the callback is
    // destroyed unrun, the disconnect handler runs on the runner as always.
    kDisconnected,
};

namespace internal {

class Connection final : public MessageReceiverWithResponder, public std::enable_shared_from_this<Connection> {
public:
    // A receiver's connection has a stub to dispatch requests to; a remote's has
    // none and accepts only replies to its own requests. The validator checks
    // every incoming message first.
    static std::shared_ptr<Connection> Create(ScopedMessagePipeHandle pipe,
                                              scoped_refptr<base::SequencedTaskRunner> runner,
                                              const char* interface_name, std::unique_ptr<MessageReceiver> validator,
                                              std::unique_ptr<MessageReceiverWithResponderStatus> stub);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends; false when the message was not written (closed connection,
    // refused size). Any thread.
    bool Accept(Message* message) override;
    // Assigns the request id and keeps the responder until its reply.
    bool AcceptWithResponder(Message* message, std::unique_ptr<MessageReceiver> responder) override;
    MojoResult Write(Message* message);

    // Runs once, on the runner, when the connection fails; never after Close.
    void set_disconnect_handler(base::OnceClosure handler);
    // Closes without running the disconnect handler; reply forwarders are
    // destroyed unrun. No dispatch starts after it returns. Any thread.
    void Close();
    // Closes the connection as failed, from any thread.
    void RaiseError();
    // A receiver's reading of requests stops (before its next one) and goes
    // on: what the pipe holds meanwhile waits there, so its writer sees the
    // pipe back up. Any thread.
    void PauseReading();
    void ResumeReading();
    bool is_connected() const;
    const char* interface_name() const { return interface_name_; }

    // Synchronous replies (remotes only). While a SyncReplyCapture of this
    // connection lives on a thread, the first request with a reply that thread
    // sends is marked as awaited there; WaitForReply then reads the pipe on
    // that thread until the reply comes and dispatches it there. Everything
    // else it reads is queued for the runner, which dispatches it in arrival
    // order ahead of anything read later; a reply the runner reads first is
    // handed to the waiting thread.
    class SyncReplyCapture {
    public:
        explicit SyncReplyCapture(Connection* connection);
        ~SyncReplyCapture();
        SyncReplyCapture(const SyncReplyCapture&) = delete;
        SyncReplyCapture& operator=(const SyncReplyCapture&) = delete;
        // 0 while no request was marked.
        uint64_t request_id() const { return request_id_; }

    private:
        friend class Connection;
        Connection* const connection_;
        SyncReplyCapture* const outer_;
        uint64_t request_id_ = 0;
    };
    SyncCallResult WaitForReply(uint64_t request_id, base::TimeTicks deadline) EXCLUDES(read_mutex_, mutex_);

private:
    enum class State { kOpen, kErrorPending, kErrored, kClosed };

    // What a close takes out of the connection, to be dropped outside the lock.
    struct Detached {
        base::OnceClosure handler;
        std::map<uint64_t, std::unique_ptr<MessageReceiver>> responders;
        ScopedMessagePipeHandle pipe;
        bool taken = false;
    };
    // Moves to `next` unless already closed (or errored, when `next` is
    // kErrored) and hands over what the close releases.
    Detached Detach(State next) EXCLUDES(mutex_);

    Connection(ScopedMessagePipeHandle pipe, scoped_refptr<base::SequencedTaskRunner> runner,
               const char* interface_name, std::unique_ptr<MessageReceiver> validator,
               std::unique_ptr<MessageReceiverWithResponderStatus> stub);
    void Start();
    void StartOnRunner();
    void OnReady(MojoResult result);
    // A receiver stops reading requests while its replies back up, and reads
    // on once the peer has taken them down to the pipe's high-water mark.
    void WatchPipe(MojoHandleSignals signals);
    void OnWritable(MojoResult result);
    bool Dispatch(Message* message);
    // A remote's side of Dispatch, in two steps: the checks of an incoming
    // reply, and handing it to its forwarder.
    bool CheckHeader(Message* message);
    bool ValidateReply(Message* message);
    bool DispatchReply(Message* message);

    // The next message for the runner: what a waiting thread queued first,
    // then the pipe. Replies awaited on another thread are handed over on the
    // way. kInvalid: a message that failed its checks (already reported).
    enum class Next { kMessage, kNone, kFailed, kInvalid };
    Next TakeNext(bool queued_only, Message* message) EXCLUDES(read_mutex_, mutex_);
    // Hands `message` to the thread awaiting it (woken unless it is the
    // reader, waiting for `reader_request_id`); false when none awaits it.
    // *invalid when it failed its checks.
    bool ParkAwaitedReply(Message* message, uint64_t reader_request_id, bool* invalid) REQUIRES(read_mutex_)
        EXCLUDES(mutex_);
    // Whether a waiting thread is to stop reading ahead for the runner.
    bool ReadAheadFullLocked() const REQUIRES(read_mutex_);
    // WaitForReply's steps. What one look for the reply found.
    struct ReplyLook {
        // False once the request is not awaited (the connection closed).
        bool awaited = true;
        std::optional<Message> reply;
        bool open = false;
        // The peer is gone, or a message failed its checks.
        bool failed = false;
        // Messages were read for the runner.
        bool queued_any = false;
        bool expired = false;
        // Stopped at the read-ahead bound.
        bool at_bound = false;
        MessagePipeHandle handle;
    };
    // Takes the reply if it came, reading the pipe first when `read`; the
    // request is no longer awaited once the look ends the wait.
    ReplyLook LookForReply(uint64_t request_id, bool read, base::TimeTicks deadline) EXCLUDES(read_mutex_, mutex_);
    void ReadUntilReplyLocked(uint64_t request_id, const std::optional<Message>* reply, base::TimeTicks deadline,
                              ReplyLook* look) REQUIRES(read_mutex_) EXCLUDES(mutex_);
    // Until the pipe may have more, or the wake-up descriptor is written.
    static void WaitForMore(const ReplyLook& look, int wake_fd, base::TimeTicks deadline);
    // A reply that passes its checks and answers a request in flight;
    // anything else is reported.
    bool AnswersARequest(Message* message) EXCLUDES(mutex_);
    void PostDrain(MojoResult result);
    void WakeSyncWaitersLocked() REQUIRES(mutex_);
    // On the runner: closes, drops the forwarders, runs the handler.
    void HandleError();
    // The runner has stopped: closes without callbacks.
    void ShutDownWithoutRunner();
    void DropWatcher();

    const scoped_refptr<base::SequencedTaskRunner> runner_;
    const char* const interface_name_;
    const std::unique_ptr<MessageReceiver> validator_;
    const std::unique_ptr<MessageReceiverWithResponderStatus> stub_;

    // Held while reading the pipe, so that what is read is queued in order.
    base::Lock read_mutex_ ACQUIRED_BEFORE(mutex_);
    // Read by a waiting thread for the runner; nullopt: a message that failed
    // its checks, where the runner closes the connection.
    std::deque<std::optional<Message>> queued_ GUARDED_BY(read_mutex_);
    // What queued_ holds, in memory and in descriptors.
    size_t read_ahead_cost_ GUARDED_BY(read_mutex_) = 0;
    size_t read_ahead_handles_ GUARDED_BY(read_mutex_) = 0;
    // Request ids awaited on some thread, with the reply once it was read.
    std::map<uint64_t, std::optional<Message>> awaited_ GUARDED_BY(read_mutex_);

    mutable base::Lock mutex_;
    // Per awaited request id, what wakes its thread (a reply handed over,
    // the connection closed); -1 when none could be made.
    std::map<uint64_t, int> sync_wake_fds_ GUARDED_BY(mutex_);
    State state_ GUARDED_BY(mutex_) = State::kOpen;
    ScopedMessagePipeHandle pipe_ GUARDED_BY(mutex_);
    base::OnceClosure disconnect_handler_ GUARDED_BY(mutex_);
    std::map<uint64_t, std::unique_ptr<MessageReceiver>> responders_ GUARDED_BY(mutex_);
    uint64_t next_request_id_ GUARDED_BY(mutex_) = 1;

    // Only on the runner.
    std::unique_ptr<SimpleWatcher> watcher_;
    std::atomic<bool> paused_{false};
    // Only on the runner: reading stopped for a pause, the watch is off.
    bool parked_ = false;
};

// The responder a receiver's stub gets for a request that expects a reply.
class ResponderThunk final : public MessageReceiverWithStatus {
public:
    explicit ResponderThunk(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~ResponderThunk() override;
    bool Accept(Message* message) override;
    bool IsConnected() override;

private:
    std::weak_ptr<Connection> connection_;
    bool answered_ = false;
};

}  // namespace internal
}  // namespace mojo
