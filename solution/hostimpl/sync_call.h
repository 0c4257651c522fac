// The hosts' synchronous call: a call on the task pipe whose caller waits for
// its own reply, outside the host's lock, with a reply that comes late never
// answering a later call.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/tagged_reply.h"
#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"

namespace com::pluginsystem::plugin {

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

// call_and_wait for the reply's value: that value, else `no_answer`.
template <class T, class Interface, class Send>
T send_and_wait(boost::recursive_mutex& host_mutex, mojo::Remote<Interface>& remote, base::TaggedReply<T>& reply,
                int timeout_seconds, std::common_type_t<T> no_answer, Send&& send) {
    T value{};
    return call_and_wait(host_mutex, remote, reply, timeout_seconds, &value, std::forward<Send>(send))
               ? value
               : std::move(no_answer);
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

}  // namespace com::pluginsystem::plugin
