#pragma once

// The receiver of a plugin server's task pipe, bound with its disconnect
// handler in one task of the IPC thread. The P2P server binds its first pipe
// only; the engine servers (AI engine, speech recognition, video) survive the
// loss of a pipe and bind every later one. The server manager rebinds from
// its own thread while the disconnect handler of the previous pipe may be
// running on the IPC thread; the generation keeps a late handler of an old
// pipe from closing the new binding.

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/base/callback.h"
#include "platform/mojo/bindings/pending_receiver.h"
#include "platform/mojo/bindings/receiver.h"
#include "platform/mojo/core.h"
#include "solution/serverimpl/ipc_thread.h"

namespace com::pluginsystem::plugin {

template <typename Interface>
class TaskPipeReceiver {
public:
    explicit TaskPipeReceiver(Interface* impl) : receiver_(impl) {}
    TaskPipeReceiver(const TaskPipeReceiver&) = delete;
    TaskPipeReceiver& operator=(const TaskPipeReceiver&) = delete;

    // Closes the current binding (its handler does not run) and binds `pipe`
    // on the IPC thread; an invalid pipe leaves the receiver unbound. When
    // this binding's pipe is lost the receiver is closed and `on_lost` runs,
    // on the IPC thread; `on_lost` may hold the server alive meanwhile.
    // Returns once bound.
    void rebind(mojo::ScopedMessagePipeHandle pipe, std::function<void()> on_lost) {
        // Bound and given its handler in one task of the IPC thread, where
        // the failure of the pipe is seen: a pipe already closed by its peer
        // then still reaches the handler.
        run_on_ipc_thread([&] { bind_now(std::move(pipe), std::move(on_lost)); });
    }

    // The same for a server, whose on_disconnect_error runs with a shared
    // reference to it; the binding keeps the server alive until then.
    template <typename Server>
    void rebind_for(Server* server, mojo::ScopedMessagePipeHandle pipe) {
        auto self = boost::static_pointer_cast<Server>(server->weak_from_this().lock());
        std::function<void()> on_lost;
        if (self) on_lost = [self] { self->on_disconnect_error(self); };
        rebind(std::move(pipe), std::move(on_lost));
    }

    // True when a binding was closed: a request of it may still be running
    // on the IPC thread (see wait_for_ipc_thread).
    bool reset() {
        boost::lock_guard<boost::mutex> lock(mutex_);
        const bool was_bound = receiver_.is_bound();
        receiver_.reset();
        return was_bound;
    }

    // Closes the binding and returns once none of its requests runs any more,
    // so that the server may go.
    void reset_and_wait() {
        if (reset()) wait_for_ipc_thread();
    }

    bool is_bound() const { return receiver_.is_bound(); }

private:
    void bind_now(mojo::ScopedMessagePipeHandle pipe, std::function<void()> on_lost) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        receiver_.reset();
        receiver_.Bind(mojo::PendingReceiver<Interface>(std::move(pipe)), mojo::core::GetIOTaskRunner());
        const uint64_t generation = ++generation_;
        if (!receiver_.is_bound() || !on_lost) return;
        receiver_.set_disconnect_handler(::base::BindOnce(
            [](TaskPipeReceiver* self, uint64_t lost, const std::function<void()>& handler) {
                if (self->reset_if_current(lost)) handler();
            },
            this, generation, std::move(on_lost)));
    }

    bool reset_if_current(uint64_t generation) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (generation != generation_) return false;
        receiver_.reset();
        return true;
    }

    boost::mutex mutex_;
    mojo::Receiver<Interface> receiver_;
    uint64_t generation_ = 0;
};

}  // namespace com::pluginsystem::plugin
