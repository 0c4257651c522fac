/*
 * Hosts speech recognition for the SDK. Requests arrive over the task pipe, are passed to the
 * shared ASR manager, and its return code is the reply; results take the other way, from an engine
 * thread through g_this_obj into callback_remote_. The client therefore has to hand over its
 * callback remote before recognition events can reach it. A new task pipe drops that remote, so it
 * must be set again after each rebind.
 */
#include "solution/serverimpl/asr_server_impl.h"

#include <utility>

#include "base/assert_line.h"
#include "sdk/asr_util_manager.h"
#include "solution/serverimpl/live_server.h"
#include "solution/serverimpl/plugin_server_factory.h"

namespace com::pluginsystem::plugin {

namespace {

const bool g_asr_registered = base::PluginServerFactoryRegistry::register_func(
    Library_Id_Asr, [] { return create_server_factory_func<AsrServerImpl>(); });

constexpr const char* kSourceFile = "solution/serverimpl/asr_server_impl";

}  // namespace

// Where engine threads find the server; never destroyed, as they may call
// back while the process's exit destroys static objects.
LiveServer<AsrServerImpl>& g_this_obj = *new LiveServer<AsrServerImpl>();

AsrServerImpl::AsrServerImpl(mojo::ScopedMessagePipeHandle task_pipe)
    : receiver_(this), task_pipe_(std::move(task_pipe)) {
    (void)g_asr_registered;
    g_this_obj.set(this);
}

AsrServerImpl::~AsrServerImpl() {
    // Comes first: clear waits for an event that is being delivered, and later events no longer
    // find this server, so none of them uses the remote while it is torn down.
    g_this_obj.clear(this);
    task_pipe_.reset();
    callback_remote_.reset();
    receiver_.reset_and_wait();
}

int AsrServerImpl::initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) {
    if (library_path.empty()) {
        base::assert_fail(kSourceFile, 41);
        return PluginSDK_Error_Not_Init;
    }
    // The by-value parameter takes the pipe out of task_pipe_ before the method stores it there
    // again, so passing the member to its own setter loses nothing.
    set_task_pipe_handle(std::move(task_pipe_));
    return PluginServerImpl::initialize(plugin_id, std::move(library_path), std::move(disconnect_callback));
}

void AsrServerImpl::set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) {
    task_pipe_ = std::move(task_pipe);
    // The old binding and the callback remote that came over it go first.
    receiver_.reset();
    callback_remote_.reset();
    receiver_.rebind_for(this, std::move(task_pipe_));
}

void AsrServerImpl::on_disconnect_error(boost::shared_ptr<AsrServerImpl>) {
    callback_remote_.reset();
}

void AsrServerImpl::uninitialize() {
    // The engine is stopped before the binding closes; the wait then lets a request still running
    // on the IPC thread finish before the base shuts down.
    if (auto adapter = base::get_asr_manager()) adapter->uninit();
    receiver_.reset_and_wait();
    PluginServerImpl::uninitialize();
}

void AsrServerImpl::asr_init(asr_initCallback callback) {
    auto adapter = base::get_asr_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->init(&AsrServerImpl::asr_result_callback));
}

void AsrServerImpl::asr_uninit(asr_uninitCallback callback) {
    auto adapter = base::get_asr_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->uninit());
}

void AsrServerImpl::asr_start_recognition(const std::string& param_text, asr_start_recognitionCallback callback) {
    auto adapter = base::get_asr_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->start(param_text.c_str()));
}

void AsrServerImpl::asr_stop_recognition(asr_stop_recognitionCallback callback) {
    auto adapter = base::get_asr_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->stop());
}

void AsrServerImpl::set_asr_callback(mojo::PendingRemote<mojom::AsrCallback> callback) {
    // Move-assignment closes the previous remote's pipe.
    callback_remote_ = mojo::Remote<mojom::AsrCallback>(std::move(callback), mojo::core::GetIOTaskRunner());
}

void AsrServerImpl::asr_result_callback(asr::SPEECHCAPTURENOTIFY kind, const char* text) {
    // LiveServer holds its mutex during delivery, so the handler must not create or destroy an
    // AsrServerImpl, which would lock the same mutex again.
    g_this_obj.with([&](AsrServerImpl& server) { server.on_asr_result_callback(kind, text); });
}

void AsrServerImpl::on_asr_result_callback(asr::SPEECHCAPTURENOTIFY kind, const char* text) {
    if (!callback_remote_.is_bound() || !callback_remote_.is_connected()) return;
    // A null engine text goes out as the empty text.
    callback_remote_->on_asr_result(static_cast<mojom::SPEECHCAPTURENOTIFY>(kind), text ? text : "");
}

}  // namespace com::pluginsystem::plugin
