// The client-side host of the OCR engine (plugin id 1003): init and uninit
// wait up to a second for the host program's reply; recognition answers
// later, on "plugin_host_ipc", through the client's callback found again by
// its cookie.
//
// What waits for replies is process-wide (one AI-engine host at a time): the
// two reply slots and the pending recognitions, keyed by a cookie that never
// restarts and tagged with the host that made them.
#pragma once

#include <cstdint>
#include <string>

#include "mojom/plugin.mojom.h"
#include "plugin_system/aiengine_manager.h"
#include "solution/hostimpl/task_pipe_host.h"

namespace com::pluginsystem::plugin {

class AIEnginePluginHost : public TaskPipeHost<AIEngineManager, mojom::AIEngineServer> {
public:
    AIEnginePluginHost();
    ~AIEnginePluginHost() override;

    // AIEngineManager
    int aiengine_init() override;
    int aiengine_uninit() override;
    int aiengine_ocr(const char* input, bool flag_1, bool flag_2, int* cookie, AIEngineOcrCallback callback) override;

    // PluginHost
    int create_local_server(mojo::OutgoingInvitation invitation) override;

private:
    void release_task_pipe() override;

    // Which pending recognitions are this host's.
    const uint64_t serial_;
};

}  // namespace com::pluginsystem::plugin
