/*
 * Brings up IPC for the host process, turns arriving task pipes into a running plugin server, and
 * tears everything down when a connection is lost. The order is initialize, register_services,
 * start_service: the first accepts the invitation, the second takes the bootstrap pipe out of it
 * and puts a reader on it, and the third blocks in the run loop. A lost pipe goes through the
 * logic loop and back to the main thread, where clean-up runs before the loop quits.
 */
#include "processchild/framework/servermanager/server_manager.h"

#include <boost/weak_ptr.hpp>

#include "base/assert_line.h"
#include "base/bootstrap_pipe.h"
#include "base/internal_log.h"
#include "base/library_manager.h"
#include "base/message_loop_manager.h"
#include "platform/base/command_line.h"
#include "platform/mojo/platform_channel.h"
#include "processchild/framework/servermanager/pipe_reader.h"
#include "solution/serverimpl/plugin_server_factory.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSourceFile = "source/pluginsystem/processchild/framework/servermanager/server_manager";

}  // namespace

PluginServerManager::PluginServerManager() = default;

PluginServerManager::~PluginServerManager() = default;

PluginSDKCode PluginServerManager::initialize() {
    servers_.clear();
    stopped_ = false;

    // The old IPC support goes before its thread is replaced, because it was built on that
    // thread's task runner.
    ipc_support_.reset();
    ipc_thread_ = std::make_unique<::base::Thread>("plugin_server_ipc");
    if (!ipc_thread_) {
        base::assert_fail(kSourceFile, 39);
        return PluginSDK_Error_Failed;
    }
    ipc_thread_->StartWithOptions(::base::Thread::Options(::base::MessagePumpType::IO, 0));

    ipc_support_ = std::make_unique<mojo::core::ScopedIPCSupport>(ipc_thread_->task_runner(),
                                                                  mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
    if (!ipc_support_) {
        base::assert_fail(kSourceFile, 44);
        return PluginSDK_Error_Failed;
    }

    ::base::CommandLine* command_line = ::base::CommandLine::ForCurrentProcess();
    if (!command_line) {
        base::assert_fail(kSourceFile, 46);
        return PluginSDK_Error_Failed;
    }
    // Only an inherited Unix socket whose peer runs under our uid is taken.
    mojo::PlatformChannelEndpoint endpoint = mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(*command_line);
    if (!endpoint.is_valid()) {
        base::assert_fail(kSourceFile, 52);
        return PluginSDK_Error_Failed;
    }
    try {
        invitation_ = mojo::IncomingInvitation::Accept(std::move(endpoint), MOJO_ACCEPT_INVITATION_FLAG_NONE);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "invitation failed, %s", e.what());
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

PluginSDKCode PluginServerManager::register_services(int plugin_id, std::string plugin_file_path) {
    if (plugin_file_path.empty()) {
        base::assert_fail(kSourceFile, 87);
        return PluginSDK_Error_Param;
    }
    if (plugin_id <= 0) {
        base::assert_fail(kSourceFile, 88);
        return PluginSDK_Error_Param;
    }
    // An id that already has a server is left alone: the current reader, id and path stay in
    // place.
    if (servers_.count(plugin_id)) return PluginSDK_Succeed;

    bootstrap_pipe_.reset();
    bootstrap_pipe_ = invitation_.ExtractMessagePipe(base::bootstrap_pipe_name(plugin_id));
    if (!bootstrap_pipe_.is_valid()) {
        base::assert_fail(kSourceFile, 97);
        return PluginSDK_Error_Failed;
    }
    // Stored before the reader exists, since reader_complete takes both from here; the reader's
    // callback passes on nothing but the pipe.
    plugin_id_ = plugin_id;
    plugin_file_path_ = plugin_file_path;

    if (auto library_manager = base::get_library_manager()) {
        library_manager->register_library(static_cast<unsigned int>(plugin_id), plugin_file_path);
    }

    pipe_reader_.reset();
    pipe_reader_ = std::make_unique<PipeReader>(std::move(bootstrap_pipe_));
    // Weak: the manager owns the reader, so a strong reference would keep
    // the pair alive past the process's teardown.
    boost::weak_ptr<PluginServerManager> weak_this = shared_from_this();
    pipe_reader_->set_ready_callback(
        plugin_id,
        [weak_this](mojo::ScopedHandleBase<mojo::MessagePipeHandle>& task_pipe) {
            if (auto self = weak_this.lock()) self->reader_complete_adapter(task_pipe);
        },
        [weak_this] {
            if (auto self = weak_this.lock()) self->on_pipe_disconnect();
        });
    return PluginSDK_Succeed;
}

void PluginServerManager::reader_complete_adapter(mojo::ScopedHandleBase<mojo::MessagePipeHandle>& task_pipe) {
    reader_complete(std::move(task_pipe));
}

// The first task pipe for the current id builds a server through the registered factory, and a
// later one is handed to that server as its new pipe. With id 7, the first call finds no entry and
// stores servers_[7]; the second finds it and only calls set_task_pipe_handle.
PluginSDKCode PluginServerManager::reader_complete(mojo::ScopedHandleBase<mojo::MessagePipeHandle>&& task_pipe) {
    if (stopped_) return PluginSDK_Error_Failed;

    auto found = servers_.find(plugin_id_);
    if (found != servers_.end()) {
        internal_log(PluginSDKLog_Error, "reader task pipe complete");
        if (!found->second) return PluginSDK_Succeed;
        found->second->set_task_pipe_handle(std::move(task_pipe));
        task_pipe.reset();
        return PluginSDK_Succeed;
    }

    auto& makers = base::PluginServerFactoryRegistry::functions();
    auto maker = makers.find(plugin_id_);
    if (maker == makers.end() || !maker->second) {
        base::assert_fail(kSourceFile, 129);
        return PluginSDK_Error_Failed;
    }
    auto factory = maker->second();
    if (!factory) {
        base::assert_fail(kSourceFile, 129);
        return PluginSDK_Error_Failed;
    }
    boost::shared_ptr<PluginServerImpl> server = factory->create_server_impl(std::move(task_pipe));
    task_pipe.reset();
    // Entered before it is initialized, so uninitialize can reach it from then on. A null server
    // is entered too: later pipes then stop at the null test above, and the factory is not asked
    // again.
    servers_[plugin_id_] = server;
    if (server) {
        // This strong reference keeps the manager alive for as long as the server holds the
        // callback; uninitialize breaks that mutual ownership by dropping the map's servers.
        boost::shared_ptr<PluginServerManager> self = shared_from_this();
        server->initialize(plugin_id_, plugin_file_path_, [self] { self->on_pipe_disconnect(); });
    }
    internal_log(PluginSDKLog_Info, "register_servers success");
    return PluginSDK_Succeed;
}

// Both the reader and the server report a lost pipe here, so it can run more than once; a repeated
// stop finds an empty map and no IPC thread.
PluginSDKCode PluginServerManager::on_pipe_disconnect() {
    internal_log(PluginSDKLog_Info, "on_pipe_disconnect");
    boost::shared_ptr<PluginServerManager> self = shared_from_this();
    base::messageloop::post_to_logic_loop([self] { self->process_disconnected_logic_thread(); });
    return PluginSDK_Succeed;
}

PluginSDKCode PluginServerManager::process_disconnected_logic_thread() {
    return stop_service();
}

PluginSDKCode PluginServerManager::stop_service() {
    internal_log(PluginSDKLog_Info, "PluginServerManager:: stop_service");
    // The IPC thread and IPC support belong to the main thread, which also
    // owns the servers map: the stop's clean-up runs there, in order, and
    // then quits the run loop.
    auto main_runner = task_executor_.task_runner();
    if (main_runner && !main_runner->RunsTasksInCurrentSequence()) {
        boost::shared_ptr<PluginServerManager> self = shared_from_this();
        // Clean-up and quit share one task, so the loop is told to quit only after the servers and
        // IPC are gone.
        if (main_runner->PostTask(FROM_HERE, ::base::BindOnce([self] {
                                      self->uninitialize();
                                      self->run_loop_.Quit();
                                  }))) {
            return PluginSDK_Succeed;
        }
    }
    // Reached when already on the main thread, or when there is no runner or it refuses the task;
    // the stop then runs on the calling thread.
    uninitialize();
    run_loop_.Quit();
    return PluginSDK_Succeed;
}

void PluginServerManager::uninitialize() {
    stopped_ = true;
    std::map<int, boost::shared_ptr<PluginServerImpl>> servers;
    // Swapped out first, so that a call back into the manager during a server's uninitialize sees
    // an empty map and cannot disturb this loop.
    servers.swap(servers_);
    for (auto& entry : servers) {
        if (entry.second) entry.second->uninitialize();
    }
    servers.clear();
    // The servers go first, then the IPC support they run on, then the thread whose task runner
    // that support was given.
    ipc_support_.reset();
    if (ipc_thread_) {
        ipc_thread_->Stop();
        ipc_thread_.reset();
    }
}

PluginSDKCode PluginServerManager::start_service() {
    run_loop_.Run(::base::Location("start_service"));
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
