#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "mojom/plugin.mojom.h"
#include "sdk/aiengine_api.h"
#include "solution/serverimpl/ocr_reports.h"
#include "solution/serverimpl/plugin_server_impl.h"
#include "solution/serverimpl/task_pipe_receiver.h"

namespace com::pluginsystem::plugin {

// The host's AIEngineServer (plugin id 1003). Recognition is asynchronous:
// the engine reports each accepted request once, on a thread of its own,
// under the context it wrote when it accepted the request; the requests
// wait in the process-wide OcrReports.
class AIEngineServerImpl : public PluginServerImpl, public mojom::AIEngineServer {
public:
    explicit AIEngineServerImpl(mojo::ScopedMessagePipeHandle task_pipe);
    ~AIEngineServerImpl() override;

    int initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) override;
    void uninitialize() override;
    void set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) override;

    void aiengine_init(aiengine_initCallback callback) override;
    void aiengine_uninit(aiengine_uninitCallback callback) override;
    void aiengine_ocr(const std::string& input, bool flag_1, bool flag_2, int64_t cookie,
                      aiengine_ocrCallback callback) override;

    // The engine's result callback.
    static void callback_ocr(int context, const aiengine::OcrResult* result);
    // Answers one request with the engine's result; a null result is
    // answered with an empty one.
    static void on_callback_ocr(aiengine_ocrCallback callback, int64_t cookie, const aiengine::OcrResult* result);
    void on_disconnect_error(boost::shared_ptr<AIEngineServerImpl> self);

private:
    TaskPipeReceiver<mojom::AIEngineServer> receiver_;
    mojo::ScopedMessagePipeHandle task_pipe_;
};

}  // namespace com::pluginsystem::plugin
