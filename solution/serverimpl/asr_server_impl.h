#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "mojom/plugin.mojom.h"
#include "platform/mojo/bindings/remote.h"
#include "sdk/asr_api.h"
#include "solution/serverimpl/plugin_server_impl.h"
#include "solution/serverimpl/task_pipe_receiver.h"

namespace com::pluginsystem::plugin {

// The host's AsrServer (plugin id 1004). Control requests are answered at
// once with the engine's result; engine events arrive on the engine's own
// threads and go out over the AsrCallback remote the SDK handed over.
class AsrServerImpl : public PluginServerImpl, public mojom::AsrServer {
public:
    explicit AsrServerImpl(mojo::ScopedMessagePipeHandle task_pipe);
    ~AsrServerImpl() override;

    int initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) override;
    void uninitialize() override;
    void set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) override;

    void asr_init(asr_initCallback callback) override;
    void asr_uninit(asr_uninitCallback callback) override;
    void asr_start_recognition(const std::string& param_text, asr_start_recognitionCallback callback) override;
    void asr_stop_recognition(asr_stop_recognitionCallback callback) override;
    void set_asr_callback(mojo::PendingRemote<mojom::AsrCallback> callback) override;

    // The engine's event callback; finds the newest live server.
    static void asr_result_callback(asr::SPEECHCAPTURENOTIFY kind, const char* text);
    // Sends one event, or drops it when no usable callback remote exists.
    void on_asr_result_callback(asr::SPEECHCAPTURENOTIFY kind, const char* text);
    void on_disconnect_error(boost::shared_ptr<AsrServerImpl> self);

private:
    TaskPipeReceiver<mojom::AsrServer> receiver_;
    // Thread-safe itself: replaced on the IPC thread, used on engine threads.
    mojo::Remote<mojom::AsrCallback> callback_remote_;
    mojo::ScopedMessagePipeHandle task_pipe_;
};

}  // namespace com::pluginsystem::plugin
