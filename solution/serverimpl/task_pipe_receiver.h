#ifndef QMD_SOLUTION_SERVERIMPL_TASK_PIPE_RECEIVER_H
#define QMD_SOLUTION_SERVERIMPL_TASK_PIPE_RECEIVER_H

// The receiver of a server that survives the loss of its task pipe and binds
// every later one (AI engine, speech recognition, video). The server manager
// rebinds from its own thread while the disconnect handler of the previous
// pipe may be running on the IPC thread; the generation keeps a late handler
// of an old pipe from closing the new binding.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/bindings/pending_receiver.h"
#include "platform/mojo/bindings/receiver.h"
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
inline void wait_for_ipc_thread() { run_on_ipc_thread({}); }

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

// The process-wide pointer through which a library's own threads reach the
// newest server of a kind. The mutex is held while the server handles an
// event, so a server that unregisters in its destructor cannot be destroyed
// under an event; events that come without a server are dropped.
template <typename Server>
class LiveServer {
public:
    void set(Server* server) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        server_ = server;
    }
    // Only the registered server clears it: a newer one keeps the events.
    void clear(Server* server) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (server_ == server) server_ = nullptr;
    }
    template <typename Handle>
    void with(Handle&& handle) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (server_) handle(*server_);
    }

private:
    boost::mutex mutex_;
    Server* server_ = nullptr;
};

}  // namespace com::pluginsystem::plugin

#endif
