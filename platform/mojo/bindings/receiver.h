// The implementing side of an interface: dispatches requests arriving on
// one bound pipe to an implementation.
//
// Threading: bind, reset and destroy from any thread; requests and the
// disconnect handler run on the runner the receiver was bound on. After
// reset no new request is dispatched; one already running on the runner
// finishes.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/base/callback.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/mojo/bindings/lib/connection.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/bindings/pending_receiver.h"
#include "platform/mojo/bindings/pending_remote.h"
#include "platform/mojo/bindings/raw_ptr_impl_ref_traits.h"
#include "platform/mojo/bindings/remote.h"

namespace mojo {

template <typename Interface, typename ImplRefTraits = RawPtrImplRefTraits<Interface>>
class Receiver {
public:
    using ImplPointerType = typename ImplRefTraits::PointerType;

    explicit Receiver(ImplPointerType impl) : impl_(std::move(impl)) {}
    Receiver(ImplPointerType impl, PendingReceiver<Interface> pending_receiver,
             scoped_refptr<base::SequencedTaskRunner> runner = nullptr)
        : impl_(std::move(impl)) {
        Bind(std::move(pending_receiver), std::move(runner));
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // An invalid pending receiver leaves this receiver unbound.
    void Bind(PendingReceiver<Interface> pending_receiver, scoped_refptr<base::SequencedTaskRunner> runner = nullptr) {
        std::shared_ptr<internal::Connection> connection;
        runner = internal::BindingRunner(std::move(runner));
        if (pending_receiver.is_valid() && runner) {
            auto stub = std::make_unique<typename Interface::template Stub_<ImplRefTraits>>();
            stub->set_sink(impl_);
            connection = internal::Connection::Create(pending_receiver.PassPipe(), std::move(runner), Interface::Name_,
                                                      std::make_unique<typename Interface::RequestValidator_>(),
                                                      std::move(stub));
        } else if (pending_receiver.is_valid()) {
            internal::LogBindingsError(std::string(Interface::Name_) + ": no task runner to bind on");
        }
        Replace(std::move(connection));
    }

    PendingRemote<Interface> BindNewPipeAndPassRemote(scoped_refptr<base::SequencedTaskRunner> runner = nullptr) {
        MessagePipe pipe;
        Bind(PendingReceiver<Interface>(std::move(pipe.handle0)), std::move(runner));
        return PendingRemote<Interface>(std::move(pipe.handle1), 0);
    }

    // Closes the pipe without running the disconnect handler.
    void reset() { Replace(nullptr); }

    bool is_bound() const { return static_cast<bool>(std::atomic_load(&connection_)); }
    explicit operator bool() const { return is_bound(); }

    // Ignored while unbound.
    void set_disconnect_handler(base::OnceClosure handler) {
        if (auto connection = std::atomic_load(&connection_)) connection->set_disconnect_handler(std::move(handler));
    }

    // Stops and resumes the reading of requests (Connection::PauseReading);
    // ignored while unbound.
    void Pause() {
        if (auto connection = std::atomic_load(&connection_)) connection->PauseReading();
    }
    void Resume() {
        if (auto connection = std::atomic_load(&connection_)) connection->ResumeReading();
    }

    ImplPointerType impl() const { return impl_; }

private:
    void Replace(std::shared_ptr<internal::Connection> connection) {
        auto old = std::atomic_exchange(&connection_, std::move(connection));
        if (old) old->Close();
    }

    ImplPointerType impl_;
    std::shared_ptr<internal::Connection> connection_;
};

}  // namespace mojo
