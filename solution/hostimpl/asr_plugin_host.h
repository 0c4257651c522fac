// The client-side host of the speech-recognition engine (plugin id 1004):
// every operation waits up to a second for the host program's reply; the
// engine's notifications come back over a callback pipe of their own, whose
// sending end asr_init hands to the host program, and reach the client's
// callback on "plugin_host_ipc".
//
// The client's callback and the reply slots are process-wide (one speech
// host at a time).
#pragma once

#include <cstdint>
#include <string>

#include "mojom/plugin.mojom.h"
#include "platform/mojo/bindings/receiver.h"
#include "plugin_system/asr_manager.h"
#include "solution/hostimpl/task_pipe_host.h"

namespace com::pluginsystem::plugin {

class AsrPluginHost : public TaskPipeHost<AsrManager, mojom::AsrServer>, public mojom::AsrCallback {
public:
    AsrPluginHost();
    ~AsrPluginHost() override;

    // AsrManager
    int asr_init(AsrResultCallback callback) override;
    int asr_uninit() override;
    int asr_start_recognition(const char* param) override;
    int asr_stop_recognition() override;

    // A new callback pipe in place of any earlier one, its sending end to the
    // host program; nothing while the remote is unbound. Always 0.
    virtual int set_asr_callback();

    // AsrCallback, on the IPC thread.
    void on_asr_result(mojom::SPEECHCAPTURENOTIFY notify, const std::string& text) override;

    // PluginHost
    int create_local_server(mojo::OutgoingInvitation invitation) override;

private:
    void release_task_pipe() override;

    mojo::Receiver<mojom::AsrCallback> callback_receiver_;
};

}  // namespace com::pluginsystem::plugin
