// One bound end of an interface pipe: writes from any thread, reads and
// dispatches on the binding's task runner, keeps the reply forwarders of the
// requests in flight and turns every connection error into one close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/callback.h"
#include "platform/base/lock.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/mojo/bindings/message.h"
#include "platform/mojo/bindings/message_receiver.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace mojo {
namespace internal {

class Endpoint final : public MessageReceiverWithResponder, public std::enable_shared_from_this<Endpoint> {
public:
    // A receiver's endpoint has a stub to dispatch requests to; a remote's has
    // none and accepts only replies to its own requests. The validator checks
    // every incoming message first.
    static std::shared_ptr<Endpoint> Create(ScopedMessagePipeHandle pipe,
                                            scoped_refptr<base::SequencedTaskRunner> runner, const char* interface_name,
                                            std::unique_ptr<MessageReceiver> validator,
                                            std::unique_ptr<MessageReceiverWithResponderStatus> stub);
    ~Endpoint() override;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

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
    bool is_connected() const;
    const char* interface_name() const { return interface_name_; }

private:
    enum class State { kOpen, kErrorPending, kErrored, kClosed };

    // What a close takes out of the endpoint, to be dropped outside the lock.
    struct Detached {
        base::OnceClosure handler;
        std::map<uint64_t, std::unique_ptr<MessageReceiver>> responders;
        ScopedMessagePipeHandle pipe;
        bool taken = false;
    };
    // Moves to `next` unless already closed (or errored, when `next` is
    // kErrored) and hands over what the close releases.
    Detached Detach(State next) EXCLUDES(mutex_);

    Endpoint(ScopedMessagePipeHandle pipe, scoped_refptr<base::SequencedTaskRunner> runner, const char* interface_name,
             std::unique_ptr<MessageReceiver> validator, std::unique_ptr<MessageReceiverWithResponderStatus> stub);
    void Start();
    void StartOnRunner();
    void OnReady(MojoResult result);
    // A receiver stops reading requests while its replies back up, and reads
    // on once the peer has taken them down to the pipe's high-water mark.
    void WatchPipe(MojoHandleSignals signals);
    void OnWritable(MojoResult result);
    bool Dispatch(Message* message);
    // On the runner: closes, drops the forwarders, runs the handler.
    void HandleError();
    // The runner has stopped: closes without callbacks.
    void ShutDownWithoutRunner();
    void DropWatcher();

    const scoped_refptr<base::SequencedTaskRunner> runner_;
    const char* const interface_name_;
    const std::unique_ptr<MessageReceiver> validator_;
    const std::unique_ptr<MessageReceiverWithResponderStatus> stub_;

    mutable base::Lock mutex_;
    State state_ GUARDED_BY(mutex_) = State::kOpen;
    ScopedMessagePipeHandle pipe_ GUARDED_BY(mutex_);
    base::OnceClosure disconnect_handler_ GUARDED_BY(mutex_);
    std::map<uint64_t, std::unique_ptr<MessageReceiver>> responders_ GUARDED_BY(mutex_);
    uint64_t next_request_id_ GUARDED_BY(mutex_) = 1;

    // Only on the runner.
    std::unique_ptr<SimpleWatcher> watcher_;
};

// The responder a receiver's stub gets for a request that expects a reply.
class ResponderThunk final : public MessageReceiverWithStatus {
public:
    explicit ResponderThunk(std::weak_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    ~ResponderThunk() override;
    bool Accept(Message* message) override;
    bool IsConnected() override;

private:
    std::weak_ptr<Endpoint> endpoint_;
    bool answered_ = false;
};

}  // namespace internal
}  // namespace mojo
