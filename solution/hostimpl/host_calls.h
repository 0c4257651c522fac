// What the client-side hosts share: binding the task pipe, the in-process
// server, the call that waits for its own reply outside the host's lock, the
// guard around the client's code on the IPC thread, and the base of the
// engine hosts (AI engine, speech recognition).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/packet.h"
#include "base/tagged_reply.h"
#include "framework/pluginmanager/plugin_host.h"
#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"

namespace com::pluginsystem::plugin {

// Binds `remote` to `pipe` on the IPC thread; the loss of the pipe runs
// `on_lost` on the host, held weakly, once per binding, whichever sees the
// loss first: the handler, or the check right after it was installed.
template <class Interface, class Host>
void bind_task_remote(mojo::Remote<Interface>& remote, mojo::ScopedMessagePipeHandle& pipe, boost::weak_ptr<Host> host,
                      void (Host::*on_lost)()) {
    remote.Bind(mojo::PendingRemote<Interface>(std::move(pipe), 0), mojo::core::GetIOTaskRunner());
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto lost = [host, fired, on_lost] {
        if (fired->exchange(true)) return;
        if (auto alive = host.lock()) ((*alive).*on_lost)();
    };
    remote.set_disconnect_handler(::base::BindOnce(lost));
    if (!remote.is_connected()) lost();
}

// The host program's server of the kind, in-process, on the bootstrap pipe
// of `plugin_id` taken back out of the invitation, kept in `slot` under the
// host's lock; without that pipe an assertion line (`source`, `line`) and 1.
template <class Server, class Slot>
int make_local_server(mojo::OutgoingInvitation& invitation, int plugin_id, boost::recursive_mutex& host_mutex,
                      Slot& slot, const char* source, int line) {
    mojo::ScopedMessagePipeHandle pipe =
        invitation.ExtractMessagePipe("lumacor_plugin_pipe" + std::to_string(plugin_id));
    if (!pipe.is_valid()) {
        base::assert_fail(source, line);
        return PluginSDK_Error_Failed;
    }
    auto server = boost::make_shared<Server>(std::move(pipe));
    boost::lock_guard<boost::recursive_mutex> lock(host_mutex);
    slot = std::move(server);
    return PluginSDK_Succeed;
}

// Client code runs here; nothing it throws may reach the IPC thread's loop.
// The names are this system's own texts; nothing of the peer's is formatted.
template <class Call>
void call_client(const char* host, const char* what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "%s %s exception[%s]", host, what, e.what());
    } catch (...) {
        internal_log(PluginSDKLog_Error, "%s %s exception[unknown]", host, what);
    }
}

// Whether this is the IPC thread, where the hosts' remotes dispatch.
inline bool on_ipc_thread() {
    auto runner = mojo::core::GetIOTaskRunner();
    return runner && runner->RunsTasksInCurrentSequence();
}

// A call that waits for its own reply. Under the host's lock: nothing is sent
// while `remote` is unbound (false, *value untouched); otherwise
// `send(server, tag)` makes the call on `server` with a reply handler that
// puts its value into `reply` under `tag`, and the lock taken here is let go
// before the wait (a caller that held it already keeps it). The calling
// thread then reads and runs that reply itself: true when it came in time;
// false at the timeout, or at once when the connection is lost. *value gets
// the slot's value either way. A reply that comes late runs on the IPC
// thread under its own older tag, so it never answers a later call.
// On the IPC thread itself the waiting thread may not read its reply (the
// remote's contract): the wait is on the slot and ends at the deadline.
template <class T, class Interface, class Send>
bool call_and_wait(boost::recursive_mutex& host_mutex, mojo::Remote<Interface>& remote, base::TaggedReply<T>& reply,
                   int timeout_seconds, T* value, Send&& send) {
    typename base::TaggedReply<T>::Tag tag = 0;
    boost::unique_lock<boost::recursive_mutex> lock(host_mutex);
    if (!remote.is_bound()) return false;
    if (on_ipc_thread()) {
        tag = reply.begin();
        {
            const auto proxy = remote.operator->();
            send(proxy.operator->(), tag);
        }
        lock.unlock();
        return reply.wait(tag, std::chrono::seconds(timeout_seconds), value);
    }
    const mojo::SyncCallResult result = remote.CallAndWaitForReply(
        [&](Interface* server) {
            tag = reply.begin();
            send(server, tag);
            lock.unlock();
        },
        ::base::TimeDelta::FromSeconds(timeout_seconds));
    if (value) *value = reply.value();
    return result == mojo::SyncCallResult::kReplied;
}

// call_and_wait for an int32 reply: the reply's value, else `no_answer`.
template <class Interface, class Send>
int32_t send_and_wait(boost::recursive_mutex& host_mutex, mojo::Remote<Interface>& remote,
                      base::TaggedReply<int32_t>& reply, int timeout_seconds, int32_t no_answer, Send&& send) {
    int32_t value = 0;
    return call_and_wait(host_mutex, remote, reply, timeout_seconds, &value, std::forward<Send>(send)) ? value
                                                                                                       : no_answer;
}

// The reply handler of call_and_wait for `reply`, a process-wide slot;
// `host` names the host in the line of anything thrown (a text's copy).
template <class T>
auto put_reply(base::TaggedReply<T>& reply, typename base::TaggedReply<T>::Tag tag, const char* host) {
    // Texts arrive by reference, numbers by value, as the replies declare them.
    using Arg = std::conditional_t<std::is_same_v<T, std::string>, const T&, T>;
    return ::base::BindOnce([](base::TaggedReply<T>* slot, typename base::TaggedReply<T>::Tag tag, const char* host,
                               Arg value) { call_client(host, "reply", [&] { slot->put(tag, value); }); },
                            &reply, tag, host);
}

// The engine hosts' common part: the remote to the host program's `Server`,
// bound anew on each task pipe (the client's packet holds the `Manager`), and
// the one-second wait of their operations. The operations test only whether
// the remote is bound.
template <class Manager, class Server>
class EngineHost : public Manager, public PluginHost {
public:
    // What a waiting operation returns when the remote is unbound or no reply
    // came in time.
    static constexpr int kNoAnswer = 1000;

    int set_task_pipe_handle(mojo::ScopedMessagePipeHandle& task_pipe, bool attach_service) override {
        if (!task_pipe.is_valid()) {
            base::assert_fail(source_, __LINE__);
            return PluginSDK_Error_Failed;
        }
        boost::lock_guard<boost::recursive_mutex> lock(mutex());
        remote_.reset();
        if (attach_service) packet_ = base::Packet(new base::packet_internal::ForeignHolder<Manager>(this));
        bind_task_remote(remote_, task_pipe,
                         boost::weak_ptr<EngineHost>(boost::static_pointer_cast<EngineHost>(shared_from_this())),
                         &EngineHost::on_task_pipe_lost);
        return PluginSDK_Succeed;
    }

protected:
    // `source` names the derived host in assertion lines.
    explicit EngineHost(const char* source) : source_(source) {}

    // On the IPC thread, once per binding.
    virtual void on_task_pipe_lost() = 0;

    // send_and_wait on this host's remote.
    template <class Send>
    int32_t wait_for_reply(base::TaggedReply<int32_t>& reply, int32_t no_answer, Send&& send) {
        const auto keep = hold();
        if (!keep) return no_answer;
        return send_and_wait(mutex(), remote_, reply, sync_timeout_seconds_, no_answer, std::forward<Send>(send));
    }

    mojo::Remote<Server> remote_;

private:
    const char* const source_;
    int sync_timeout_seconds_ = 1;
};

}  // namespace com::pluginsystem::plugin
