// The host program's server of a kind, run inside the SDK's own process.
#pragma once

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/assert_line.h"
#include "base/bootstrap_pipe.h"
#include "framework/pluginmanager/plugin_host.h"
#include "platform/mojo/invitation.h"

namespace com::pluginsystem::plugin {

// The server on the bootstrap pipe of `plugin_id` taken back out of the
// invitation, kept in `slot` under the host's lock; without that pipe an
// assertion line (`source`, `line`) and 1.
template <class Server, class Slot>
int make_local_server(mojo::OutgoingInvitation& invitation, int plugin_id, boost::recursive_mutex& host_mutex,
                      Slot& slot, const char* source, int line) {
    mojo::ScopedMessagePipeHandle pipe = invitation.ExtractMessagePipe(base::bootstrap_pipe_name(plugin_id));
    if (!pipe.is_valid()) {
        base::assert_fail(source, line);
        return PluginSDK_Error_Failed;
    }
    auto server = boost::make_shared<Server>(std::move(pipe));
    boost::lock_guard<boost::recursive_mutex> lock(host_mutex);
    slot = std::move(server);
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
