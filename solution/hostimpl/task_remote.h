// Binding a host's remote to its task pipe, with the pipe's loss reported
// once per binding even when the pipe broke before its handler was in place.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/core.h"

namespace com::pluginsystem::plugin {

// Binds `remote` to `pipe` on the IPC thread; the loss of the pipe runs
// `on_lost(args...)` on the host, held weakly, once per binding, whichever
// sees the loss first: the handler, or the check right after it was
// installed.
template <class Interface, class Host, class... Params, class... Args>
void bind_task_remote(mojo::Remote<Interface>& remote, mojo::ScopedMessagePipeHandle& pipe, boost::weak_ptr<Host> host,
                      void (Host::*on_lost)(Params...), Args... args) {
    remote.Bind(mojo::PendingRemote<Interface>(std::move(pipe), 0), mojo::core::GetIOTaskRunner());
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto lost = [host, fired, on_lost, args...] {
        if (fired->exchange(true)) return;
        if (auto alive = host.lock()) ((*alive).*on_lost)(args...);
    };
    remote.set_disconnect_handler(::base::BindOnce(lost));
    if (!remote.is_connected()) lost();
}

}  // namespace com::pluginsystem::plugin
