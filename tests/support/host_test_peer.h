// What a test or a fuzz target does to a host or its manager that nothing
// else may.
#pragma once

#include <functional>

#include <boost/thread/lock_guard.hpp>

#include "framework/pluginmanager/plugin_host.h"
#include "framework/pluginmanager/plugin_host_manager.h"

namespace com::pluginsystem::plugin {

class PluginHostTestPeer {
public:
    // A second task pipe over the bootstrap pipe, as a restart sends one. The
    // host program binds its server to it and drops the pipe it served before.
    static mojo::ScopedMessagePipeHandle send_task_pipe(PluginHost& host) { return host.send_task_pipe(); }
    // The restart a lost task pipe posts; on the logic loop, like that one.
    static void restart_task_pipe(PluginHost& host) { host.restart_task_pipe_logic_thread(); }
    // The child of the latest launch, whether or not it was taken as started.
    static int launched_pid(const PluginHost& host) { return host.process_.IsValid() ? host.process_.Pid() : 0; }
    // Connected as to a started host program that the caller plays on the
    // far end of `task_pipe`: nothing is launched.
    static void serve_on(PluginHost& host, mojo::ScopedMessagePipeHandle& task_pipe) {
        boost::lock_guard<boost::recursive_mutex> lock(host.mutex_);
        host.process_started_ = true;
        host.set_task_pipe_handle(task_pipe, true);
        host.connected_ = true;
    }
};

class PluginHostManagerTestPeer {
public:
    using Lookup = PluginHostManager::ConfigLookup;
    // The record lookup of `manager` from now on is `wrap` of the one it had
    // (taken while no request is under way).
    static void wrap_lookup(PluginHostManager& manager, const std::function<Lookup(Lookup)>& wrap) {
        ::base::AutoLock lock(manager.mutex_);
        manager.lookup_ = wrap(manager.lookup_);
    }
};

}  // namespace com::pluginsystem::plugin
