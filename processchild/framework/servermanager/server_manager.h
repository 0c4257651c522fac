#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "base/plugin_sdk_define.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/base/thread.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/system.h"

namespace com::pluginsystem::plugin {

class PipeReader;
class PluginServerImpl;

// The host's end of the connection with the SDK library: runs the IPC
// thread, accepts the invitation, watches the bootstrap pipe and creates the
// plugin's server from the first task pipe. Everything but the logic-loop
// half of a stop runs on the main thread, which owns the IPC thread.
class PluginServerManager : public boost::enable_shared_from_this<PluginServerManager> {
public:
    PluginServerManager();
    ~PluginServerManager();
    PluginServerManager(const PluginServerManager&) = delete;
    PluginServerManager& operator=(const PluginServerManager&) = delete;

    PluginSDKCode initialize();
    PluginSDKCode register_services(int plugin_id, std::string plugin_file_path);
    PluginSDKCode start_service();
    PluginSDKCode stop_service();
    void uninitialize();

    PluginSDKCode reader_complete(mojo::ScopedHandleBase<mojo::MessagePipeHandle>&& task_pipe);
    void reader_complete_adapter(mojo::ScopedHandleBase<mojo::MessagePipeHandle>& task_pipe);
    PluginSDKCode on_pipe_disconnect();
    PluginSDKCode process_disconnected_logic_thread();

private:
    mojo::ScopedHandleBase<mojo::MessagePipeHandle> bootstrap_pipe_;
    std::map<int, boost::shared_ptr<PluginServerImpl>> servers_;
    std::unique_ptr<::base::Thread> ipc_thread_;
    std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_support_;
    mojo::IncomingInvitation invitation_;
    ::base::SingleThreadTaskExecutor task_executor_;
    ::base::RunLoop run_loop_;
    int plugin_id_ = 0;
    std::string plugin_file_path_;
    std::unique_ptr<PipeReader> pipe_reader_;
    // Set once the stop has run: a task pipe still queued behind it must
    // not start a server on a closed IPC layer.
    bool stopped_ = false;
};

}  // namespace com::pluginsystem::plugin
