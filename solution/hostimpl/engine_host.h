// The engine hosts' common part (AI engine, speech recognition): the remote
// to the host program's `Server`, bound anew on each task pipe (the client's
// packet holds the `Manager`), and the one-second wait of their operations.
// The operations test only whether the remote is bound.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/assert_line.h"
#include "base/packet.h"
#include "base/tagged_reply.h"
#include "framework/pluginmanager/plugin_host.h"
#include "platform/mojo/bindings/remote.h"
#include "solution/hostimpl/sync_call.h"
#include "solution/hostimpl/task_remote.h"

namespace com::pluginsystem::plugin {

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
