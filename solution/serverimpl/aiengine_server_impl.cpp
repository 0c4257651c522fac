/*
 * Serves a client's OCR requests over a task pipe by passing them to the process-wide engine
 * adapter and sending its results back as mojom replies. A request's callback and cookie wait in a
 * table shared by all servers, keyed by the context number the engine assigns. Results can reach
 * the client by two routes: from the engine's report in callback_ocr, or from aiengine_ocr itself
 * when the report came before the request was entered. A refused request is answered with an empty
 * result.
 */
#include "solution/serverimpl/aiengine_server_impl.h"

#include <utility>

#include "base/internal_log.h"
#include "sdk/aiengine_util_manager.h"
#include "solution/serverimpl/plugin_server_factory.h"

namespace com::pluginsystem::plugin {

namespace {

const bool g_aiengine_registered = base::PluginServerFactoryRegistry::register_func(
    Library_Id_Ai_Engine, [] { return create_server_factory_func<AIEngineServerImpl>(); });

// Requests waiting for the engine, by context; shared by every server.
// Never destroyed: the engine's threads may report while the process's exit
// destroys static objects.
OcrReports& g_ocr_reports = *new OcrReports();

mojom::OcrResultPtr empty_result() {
    return mojom::OcrResult::New();
}

// Copies the engine's result into a message that owns its data, keeping the order of boxes and of
// each box's four corners.
mojom::OcrResultPtr convert(const aiengine::OcrResult& engine) {
    auto result = mojom::OcrResult::New();
    result->boxes.reserve(engine.boxes.size());
    for (const auto& box : engine.boxes) {
        const auto& c = box.corners;
        result->boxes.push_back(mojom::Box::New(mojom::Point::New(c[0].x, c[0].y), mojom::Point::New(c[1].x, c[1].y),
                                                mojom::Point::New(c[2].x, c[2].y), mojom::Point::New(c[3].x, c[3].y)));
    }
    result->texts = engine.texts;
    result->code = engine.code;
    return result;
}

// Running the callback uses it up, so an entry whose callback has already been moved out is
// skipped here.
void answer(OcrCallbackInfo& entry, mojom::OcrResultPtr result) {
    if (entry.callback) std::move(entry.callback).Run(entry.cookie, std::move(result));
}

}  // namespace

AIEngineServerImpl::AIEngineServerImpl(mojo::ScopedMessagePipeHandle task_pipe)
    : receiver_(this), task_pipe_(std::move(task_pipe)) {
    (void)g_aiengine_registered;
}

// The receiver calls into this object, so its binding is closed before the members go away.
AIEngineServerImpl::~AIEngineServerImpl() {
    task_pipe_.reset();
    receiver_.reset_and_wait();
}

int AIEngineServerImpl::initialize(int plugin_id, std::string library_path,
                                   boost::function<void()> disconnect_callback) {
    // The handle is moved into a by-value parameter first, so passing the member to a function
    // that assigns the same member does not lose it.
    set_task_pipe_handle(std::move(task_pipe_));
    return PluginServerImpl::initialize(plugin_id, std::move(library_path), std::move(disconnect_callback));
}

void AIEngineServerImpl::set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) {
    task_pipe_ = std::move(task_pipe);
    receiver_.rebind_for(this, std::move(task_pipe_));
}

// The receiver is already closed; waiting requests stay for the engine.
void AIEngineServerImpl::on_disconnect_error(boost::shared_ptr<AIEngineServerImpl>) {}

void AIEngineServerImpl::uninitialize() {
    // Closed before the base class tears down, so that requests no longer arrive during it.
    receiver_.reset_and_wait();
    PluginServerImpl::uninitialize();
}

void AIEngineServerImpl::aiengine_init(aiengine_initCallback callback) {
    auto adapter = base::get_aiengine_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->init());
}

void AIEngineServerImpl::aiengine_uninit(aiengine_uninitCallback callback) {
    auto adapter = base::get_aiengine_manager();
    if (!adapter) return;
    std::move(callback).Run(adapter->uninit());
}

void AIEngineServerImpl::aiengine_ocr(const std::string& input, bool flag_1, bool flag_2, int64_t cookie,
                                      aiengine_ocrCallback callback) {
    auto adapter = base::get_aiengine_manager();
    if (!adapter) return;

    // Announced before the engine runs, because a report can arrive while the context is still
    // unknown here; end_call then matches it with this request.
    g_ocr_reports.begin_call();
    int context = 0;
    // The engine is called without the table's lock: it may report at once.
    const bool accepted = adapter->ocr(input, flag_1, flag_2, &context, &AIEngineServerImpl::callback_ocr);

    OcrCallbackInfo entry{this, cookie, std::move(callback)};
    OcrReports::Settled settled = g_ocr_reports.end_call(accepted, context, entry);
    if (!accepted) {
        answer(entry, empty_result());
        return;
    }
    // The engine reused a context that was still pending. If cookie 10 waits under context 4 and
    // cookie 11 is also given 4, cookie 10 gets an empty result now.
    if (settled.displaced.callback) {
        internal_log(PluginSDKLog_Warning, "AIEngineServerImpl aiengine_ocr context=%d was still waiting, cookie=%lld",
                     context, static_cast<long long>(settled.displaced.cookie));
        answer(settled.displaced, empty_result());
    }
    internal_log(PluginSDKLog_Info, "AIEngineServerImpl aiengine_ocr cookie=%lld", static_cast<long long>(cookie));
    for (auto& reply : settled.answers) {
        // The stored result is null when the engine reported a null pointer.
        answer(reply.request, reply.result ? std::move(reply.result) : empty_result());
        internal_log(PluginSDKLog_Info, "AIEngineServerImpl callback_ocr cookie=%d", reply.context);
    }
}

void AIEngineServerImpl::callback_ocr(int context, const aiengine::OcrResult* result) {
    OcrCallbackInfo entry;
    const bool waiting =
        g_ocr_reports.report(context, &entry, [result] { return result ? convert(*result) : mojom::OcrResultPtr(); });
    if (!waiting) return;
    // The server pointer is only tested, never dereferenced; the reply needs just the callback and
    // cookie.
    if (entry.server) on_callback_ocr(std::move(entry.callback), entry.cookie, result);
    internal_log(PluginSDKLog_Info, "AIEngineServerImpl callback_ocr cookie=%d", context);
}

void AIEngineServerImpl::on_callback_ocr(aiengine_ocrCallback callback, int64_t cookie,
                                         const aiengine::OcrResult* result) {
    if (!callback) return;
    // The reply leaves through the binding that took the request; it may be
    // sent from any thread, and a binding that is gone discards it.
    std::move(callback).Run(cookie, result ? convert(*result) : empty_result());
}

}  // namespace com::pluginsystem::plugin
