// The calling side of an interface: a proxy over one bound pipe.
//
// Threading: bind, reset, destroy and call from any thread; replies and the
// disconnect handler run on the runner the remote was bound on (but see
// CallAndWaitForReply). A call made through operator-> keeps the connection
// alive for its duration even when another thread resets the remote meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/callback.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/base/time.h"
#include "platform/mojo/bindings/lib/connection.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/bindings/pending_receiver.h"
#include "platform/mojo/bindings/pending_remote.h"

namespace mojo {
namespace internal {

// Drops whatever an unbound remote is asked to send.
class DroppingReceiver final : public MessageReceiverWithResponder {
public:
    // Never destroyed, as the proxy below: the IO thread may still send
    // through it while a client's exit destroys static objects.
    static DroppingReceiver* Get() {
        static DroppingReceiver* const instance = new DroppingReceiver();
        return instance;
    }
    bool Accept(Message*) override { return false; }
    bool AcceptWithResponder(Message*, std::unique_ptr<MessageReceiver>) override { return false; }
};

// Picks the runner a binding dispatches on: the given one, else the
// calling thread's.
inline scoped_refptr<base::SequencedTaskRunner> BindingRunner(scoped_refptr<base::SequencedTaskRunner> runner) {
    if (runner) return runner;
    return base::SequencedTaskRunnerHandle::IsSet() ? base::SequencedTaskRunnerHandle::Get() : nullptr;
}

template <typename Interface>
struct RemoteState {
    RemoteState(std::shared_ptr<Connection> ep, uint32_t v)
        : connection(std::move(ep)), proxy(connection.get()), version(v) {}
    std::shared_ptr<Connection> connection;
    typename Interface::Proxy_ proxy;
    uint32_t version;
};

template <typename Interface>
class ProxyRef {
public:
    explicit ProxyRef(std::shared_ptr<RemoteState<Interface>> state) : state_(std::move(state)) {}
    Interface* operator->() const {
        static auto* const dropping_proxy = new typename Interface::Proxy_(DroppingReceiver::Get());
        return state_ ? static_cast<Interface*>(&state_->proxy) : dropping_proxy;
    }

private:
    std::shared_ptr<RemoteState<Interface>> state_;
};

}  // namespace internal

template <typename Interface>
class Remote {
public:
    Remote() = default;
    explicit Remote(PendingRemote<Interface> pending_remote,
                    scoped_refptr<base::SequencedTaskRunner> runner = nullptr) {
        Bind(std::move(pending_remote), std::move(runner));
    }
    Remote(Remote&& other) noexcept { Store(other.Exchange(nullptr)); }
    Remote& operator=(Remote&& other) noexcept {
        if (this != &other) Replace(other.Exchange(nullptr));
        return *this;
    }
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;
    ~Remote() { reset(); }

    bool is_bound() const { return static_cast<bool>(Load()); }
    explicit operator bool() const { return is_bound(); }
    // False once the connection has failed (the remote stays bound).
    bool is_connected() const {
        auto state = Load();
        return state && state->connection->is_connected();
    }
    uint32_t version() const {
        auto state = Load();
        return state ? state->version : 0;
    }

    // An invalid pending remote leaves this remote unbound.
    void Bind(PendingRemote<Interface> pending_remote, scoped_refptr<base::SequencedTaskRunner> runner = nullptr) {
        std::shared_ptr<internal::RemoteState<Interface>> state;
        runner = internal::BindingRunner(std::move(runner));
        const uint32_t version = pending_remote.version();
        if (pending_remote.is_valid() && runner) {
            auto connection =
                internal::Connection::Create(pending_remote.PassPipe(), std::move(runner), Interface::Name_,
                                             std::make_unique<typename Interface::ResponseValidator_>(), nullptr);
            state = std::make_shared<internal::RemoteState<Interface>>(std::move(connection), version);
        } else if (pending_remote.is_valid()) {
            internal::LogBindingsError(std::string(Interface::Name_) + ": no task runner to bind on");
        }
        Replace(std::move(state));
    }

    PendingReceiver<Interface> BindNewPipeAndPassReceiver(scoped_refptr<base::SequencedTaskRunner> runner = nullptr) {
        MessagePipe pipe;
        Bind(PendingRemote<Interface>(std::move(pipe.handle0), 0), std::move(runner));
        return PendingReceiver<Interface>(std::move(pipe.handle1));
    }

    // Closes the pipe; pending reply callbacks are destroyed unrun and the
    // disconnect handler does not run.
    void reset() { Replace(nullptr); }

    // Ignored while unbound.
    void set_disconnect_handler(base::OnceClosure handler) {
        if (auto state = Load()) state->connection->set_disconnect_handler(std::move(handler));
    }

    // Calls on an unbound remote are dropped.
    internal::ProxyRef<Interface> operator->() const { return internal::ProxyRef<Interface>(Load()); }

    // For a caller that blocks until a reply comes, on any thread but the
    // runner's: `call` gets the proxy and makes the call whose reply is
    // awaited (the first one with a reply it makes; any other is an ordinary
    // call). This thread then reads the pipe itself and runs that reply's
    // callback here, before returning kReplied, instead of being woken by
    // the runner. Whatever else arrives meanwhile is dispatched on the runner
    // as usual, in arrival order; only the awaited reply runs ahead of it.
    // kTimedOut after `timeout` (a reply that comes later runs on the runner);
    // kDisconnected when no call with a reply was sent, or the connection
    // closed or failed first (the callback is destroyed unrun, the disconnect handler
    // runs on the runner as always).
    template <typename Call>
    SyncCallResult CallAndWaitForReply(Call&& call, base::TimeDelta timeout) {
        StatePtr state = Load();
        internal::ProxyRef<Interface> proxy(state);
        if (!state) {
            call(proxy.operator->());
            return SyncCallResult::kDisconnected;
        }
        uint64_t request_id = 0;
        {
            internal::Connection::SyncReplyCapture capture(state->connection.get());
            call(proxy.operator->());
            request_id = capture.request_id();
        }
        if (!request_id) return SyncCallResult::kDisconnected;
        return state->connection->WaitForReply(request_id, base::TimeTicks::Now() + timeout);
    }
    // The proxy of the current binding, null while unbound; valid until the
    // remote is reset or rebound.
    Interface* get() const {
        auto state = Load();
        return state ? &state->proxy : nullptr;
    }

private:
    using StatePtr = std::shared_ptr<internal::RemoteState<Interface>>;

    StatePtr Load() const { return std::atomic_load(&state_); }
    void Store(StatePtr state) { std::atomic_store(&state_, std::move(state)); }
    StatePtr Exchange(StatePtr state) { return std::atomic_exchange(&state_, std::move(state)); }
    void Replace(StatePtr state) {
        StatePtr old = Exchange(std::move(state));
        if (old) old->connection->Close();
    }

    StatePtr state_;
};

}  // namespace mojo
