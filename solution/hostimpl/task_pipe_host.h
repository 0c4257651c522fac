// The common part of the client-side hosts: the remote to the host program's
// `Server` on the current task pipe (the client's packet holds the
// `Manager`), which binding of it is current, what its loss does, and the
// one synchronous call of every host's waiting operations.
//
// A task pipe's loss (IPC thread) runs, in this order: the host's own
// `on_task_pipe_lost`, the end of every wait on the host kind's replies,
// then the restart (PluginHost::on_task_pipe_disconnect). What the lost pipe
// leaves unanswered is settled before a new pipe can bring new requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/assert_line.h"
#include "base/packet.h"
#include "base/tagged_reply.h"
#include "framework/pluginmanager/plugin_host.h"
#include "platform/base/lock.h"
#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"
#include "solution/hostimpl/reply_group.h"

namespace com::pluginsystem::plugin {

// Whether this is the IPC thread, where the hosts' remotes dispatch.
inline bool on_ipc_thread() {
    auto runner = mojo::core::GetIOTaskRunner();
    return runner && runner->RunsTasksInCurrentSequence();
}

// The reply handler of a synchronous call for `reply`, a process-wide slot;
// `host` names the host in the line of anything thrown (a text's copy).
template <class T>
auto put_reply(base::TaggedReply<T>& reply, typename base::TaggedReply<T>::Tag tag, const char* host) {
    // Texts arrive by reference, numbers by value, as the replies declare them.
    using Arg = std::conditional_t<std::is_same_v<T, std::string>, const T&, T>;
    return ::base::BindOnce([](base::TaggedReply<T>* slot, typename base::TaggedReply<T>::Tag tag, const char* host,
                               Arg value) { call_client(host, "reply", [&] { slot->put(tag, value); }); },
                            &reply, tag, host);
}

template <class Manager, class Server>
class TaskPipeHost : public Manager, public PluginHost {
public:
    // How long a synchronous call waits for its reply, from the caller to
    // the wait.
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kReplyTimeout{1000};
    // What a waiting operation returns when the remote is unbound or no reply
    // came in time (the host program's answer for an unavailable plugin).
    static constexpr int32_t kNoAnswer = PluginSDK_Error_Plugin_Unavailable;

    // Binds the new pipe in place of the current one; 1 for an empty pipe.
    int set_task_pipe_handle(mojo::ScopedMessagePipeHandle& task_pipe, bool attach_service) final {
        if (!task_pipe.is_valid()) {
            base::assert_fail(source_, __LINE__);
            return PluginSDK_Error_Failed;
        }
        boost::lock_guard<boost::recursive_mutex> lock(mutex());
        uint64_t binding = 0;
        {
            ::base::AutoLock binding_lock(binding_lock_);
            binding = ++binding_;
            bound_ = binding;
        }
        remote_.reset();
        if (attach_service) packet_ = base::Packet(new base::packet_internal::ForeignHolder<Manager>(this));
        remote_.Bind(mojo::PendingRemote<Server>(std::move(task_pipe), 0), mojo::core::GetIOTaskRunner());
        const boost::weak_ptr<TaskPipeHost> weak(boost::static_pointer_cast<TaskPipeHost>(shared_from_this()));
        remote_.set_disconnect_handler(::base::BindOnce(
            [](boost::weak_ptr<TaskPipeHost> weak, uint64_t binding) {
                if (auto host = weak.lock()) host->task_pipe_lost(binding);
            },
            weak, binding));
        // A pipe that broke before its handler was in place is lost now.
        if (!remote_.is_connected()) task_pipe_lost(binding);
        on_task_pipe_bound(attach_service);
        return PluginSDK_Succeed;
    }

    // The loss of the task pipe of `binding` (IPC thread, never the host's
    // lock: an operation may hold that while it waits). Once per binding,
    // whichever sees it first; a late one never undoes a newer binding.
    void task_pipe_lost(uint64_t binding) EXCLUDES(binding_lock_) {
        {
            ::base::AutoLock binding_lock(binding_lock_);
            if (binding != binding_) return;
            ++binding_;
        }
        call_client(name_, "task pipe lost", [&] {
            on_task_pipe_lost();
            waits_.abandon();
            on_task_pipe_disconnect();
        });
    }

    // The current binding: it changes with each new pipe and each loss.
    uint64_t task_pipe_binding() EXCLUDES(binding_lock_) {
        ::base::AutoLock binding_lock(binding_lock_);
        return binding_;
    }

protected:
    // `source` names the derived host in assertion lines, `name` in the lines
    // of what its handlers throw; `waits` holds the replies of the host kind.
    TaskPipeHost(const char* source, const char* name, ReplyGroup& waits)
        : source_(source), name_(name), waits_(waits) {}

    // Under the host's lock, once the new pipe is bound; `attach_service`
    // for the host's first pipe.
    virtual void on_task_pipe_bound(bool attach_service) { (void)attach_service; }
    // On the IPC thread when the pipe is lost: what the host answers or
    // forgets for it.
    virtual void on_task_pipe_lost() {}

    // Under the host's lock: the remote is bound and its pipe not lost.
    bool task_pipe_up() EXCLUDES(binding_lock_) {
        ::base::AutoLock binding_lock(binding_lock_);
        return remote_.is_bound() && bound_ == binding_;
    }

    // The synchronous call: under the host's lock, nothing is sent while the
    // remote is unbound (empty result); otherwise `send(server, tag)` makes
    // the call on `server` with a reply handler that puts its value into
    // `reply` under `tag`, and the lock taken here is let go before the wait
    // (a caller that held it already keeps it). The calling thread then reads
    // and runs that reply itself: the value when it came within `timeout`;
    // empty at the timeout, or at once when the pipe is lost. A reply that
    // comes late runs on the IPC thread under its own older tag, so it never
    // answers a later call. On the IPC thread itself the waiting thread may
    // not read its reply (the remote's contract): the wait is on the slot
    // and ends at the deadline. The host outlives a teardown meanwhile.
    template <class T, class Send>
    std::optional<T> call_and_wait(ReplyGroup::Slot<T>& reply, Timeout timeout, Send&& send) {
        const auto keep = hold();
        if (!keep) return std::nullopt;
        typename base::TaggedReply<T>::Tag tag = 0;
        boost::unique_lock<boost::recursive_mutex> lock(mutex());
        if (!remote_.is_bound()) return std::nullopt;
        bool answered = false;
        if (on_ipc_thread()) {
            tag = reply.begin();
            {
                const auto proxy = remote_.operator->();
                send(proxy.operator->(), tag);
            }
            lock.unlock();
            answered = reply.wait(tag, timeout);
        } else {
            answered = remote_.CallAndWaitForReply(
                           [&](Server* server) {
                               tag = reply.begin();
                               send(server, tag);
                               lock.unlock();
                           },
                           ::base::TimeDelta::FromMilliseconds(timeout.count())) == mojo::SyncCallResult::kReplied;
        }
        if (!answered) return std::nullopt;
        return reply.value();
    }

    // The pipe let go for good (teardown, under the host's lock): no loss
    // handler acts on it any more and its waits end. A host that settles
    // more adds it after this.
    void release_task_pipe() override {
        {
            ::base::AutoLock binding_lock(binding_lock_);
            ++binding_;
        }
        remote_.reset();
        waits_.abandon();
    }

    mojo::Remote<Server> remote_;
    // The innermost lock of a host: nothing is taken while it is held.
    ::base::Lock binding_lock_;

private:
    const char* const source_;
    const char* const name_;
    ReplyGroup& waits_;

    uint64_t binding_ GUARDED_BY(binding_lock_) = 0;
    // The binding the remote was bound with.
    uint64_t bound_ GUARDED_BY(binding_lock_) = 0;
};

}  // namespace com::pluginsystem::plugin
