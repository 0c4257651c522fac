/*
 * Forwards the OCR engine's calls over the task pipe and routes each answer back to the client.
 * Init and uninit block on a process-wide reply slot, while recognition registers its callback
 * under a cookie, sends that cookie with the request and returns. The reply handler later looks
 * the callback up by cookie, converts the wire result and calls the client. Each host tags its
 * requests with its own serial, so releasing the pipe or destroying the host drops only its own.
 */
#include "solution/hostimpl/aiengine_plugin_host.h"

#include <atomic>
#include <type_traits>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"
#include "solution/hostimpl/local_server.h"
#include "solution/hostimpl/ocr_requests.h"
#include "solution/serverimpl/aiengine_server_impl.h"

namespace com::pluginsystem::plugin {

// The client's record is filled from the wire's; both keep the engine's order.
static_assert(sizeof(aiengine::OcrBox) == 4 * sizeof(aiengine::OcrCorner), "a box is its four corners");
static_assert(std::is_same_v<decltype(mojom::Point::x), decltype(aiengine::OcrCorner::x)> &&
                  std::is_same_v<decltype(mojom::Point::y), decltype(aiengine::OcrCorner::y)>,
              "corners are the wire's int32 points");
static_assert(std::is_same_v<decltype(mojom::OcrResult::code), decltype(aiengine::OcrResult::code)>,
              "the trailing code is the wire's int32");

namespace {

constexpr const char* kSource = "solution/hostimpl/aiengine_plugin_host";
constexpr const char* kHost = "AIEnginePluginHost";
using Lock = boost::lock_guard<boost::recursive_mutex>;

// Process-wide for all AI-engine hosts; never destroyed, so a reply arriving
// while the process exits finds it.
struct AIEngineShared {
    // The waits that the task pipe's loss ends.
    ReplyGroup waits;
    // The slots take a reference to waits, so waits must stay declared before them.
    ReplyGroup::Slot<int32_t> init_reply{waits, 0};
    ReplyGroup::Slot<int32_t> uninit_reply{waits, 0};
    OcrRequests requests;
};

AIEngineShared& shared() {
    // Built on first use, so it does not depend on the order of static initialization between
    // source files.
    static auto* state = new AIEngineShared();
    return *state;
}

// Incremented before use, so the first host gets 1; unlike an address, a serial is not reused by a
// later host.
std::atomic<uint64_t> g_host_serial{0};

aiengine::OcrResult convert(const mojom::OcrResult& wire) {
    aiengine::OcrResult result;
    result.boxes.reserve(wire.boxes.size());
    for (const mojom::BoxPtr& box : wire.boxes) {
        aiengine::OcrBox record{};
        if (box) {
            const mojom::PointPtr* points[] = {&box->point_1, &box->point_2, &box->point_3, &box->point_4};
            for (int i = 0; i < 4; ++i)
                if (*points[i]) record.corners[i] = {(*points[i])->x, (*points[i])->y};
        }
        // A null box still adds a record, so positions match the wire: three boxes with the second
        // null give three records, the second all zeros. A null point likewise leaves its corner
        // at 0,0.
        result.boxes.push_back(record);
    }
    result.texts = wire.texts;
    result.code = wire.code;
    return result;
}

// On the IPC thread: building the client's record may throw too (it copies
// every box and text), so the whole handler is guarded.
void on_ocr_reply(int64_t cookie, mojom::OcrResultPtr result) {
    call_client(kHost, "ocr reply", [&] {
        if (!result) return;
        // The callback is empty when the cookie is no longer pending, for instance after its host
        // was dropped; the reply is then discarded.
        const AIEngineOcrCallback callback = shared().requests.take(cookie);
        if (!callback) return;
        const aiengine::OcrResult record = convert(*result);
        // The record is a local, so the client must copy what it wants to keep before returning.
        // The inner guard logs the client's exceptions apart from conversion failures.
        call_client(kHost, "ocr callback", [&] { callback(static_cast<int>(cookie), &record); });
    });
}

const auto g_registered = PluginFactoryRegistry::register_func(
    Library_Id_Ai_Engine, internal::create_plugin_factory_func<AIEnginePluginHost>);

}  // namespace

AIEnginePluginHost::AIEnginePluginHost() : TaskPipeHost(kSource, kHost, shared().waits), serial_(++g_host_serial) {
    (void)g_registered;
}

AIEnginePluginHost::~AIEnginePluginHost() {
    remote_.reset();
    // The reply handler holds no pointer to the host, so a reply arriving after this finds no
    // callback and does not touch the destroyed object.
    shared().requests.drop_host(serial_);
}

int AIEnginePluginHost::aiengine_init() {
    auto& reply = shared().init_reply;
    return call_and_wait(reply, kReplyTimeout,
                         [&](auto* server, auto tag) { server->aiengine_init(put_reply(reply, tag, kHost)); })
        .value_or(kNoAnswer);
}

int AIEnginePluginHost::aiengine_uninit() {
    auto& reply = shared().uninit_reply;
    return call_and_wait(reply, kReplyTimeout,
                         [&](auto* server, auto tag) { server->aiengine_uninit(put_reply(reply, tag, kHost)); })
        .value_or(kNoAnswer);
}

int AIEnginePluginHost::aiengine_ocr(const char* input, bool flag_1, bool flag_2, int* cookie,
                                     AIEngineOcrCallback callback) {
    if (!input || !cookie || !callback) return PluginSDK_Error_Param;
    {
        // Held from the bound check through the send, so the remote cannot be unbound in between
        // by code that takes this lock.
        Lock lock(mutex());
        if (!remote_.is_bound()) return PluginSDK_Error_Param;
        // Registered, and the cookie handed out, before the send: the reply runs on another thread
        // and may arrive before this call returns.
        const int32_t request = shared().requests.add(callback, serial_);
        *cookie = request;
        remote_->aiengine_ocr(input, flag_1, flag_2, static_cast<int64_t>(request), ::base::BindOnce(&on_ocr_reply));
    }
    internal_log(PluginSDKLog_Info, "AIEnginePluginHost aiengine_ocr");
    report_statistic("remote_ocr", Library_Id_Ai_Engine);
    // Success means only that the request was sent; the recognition's own code arrives in the
    // result record.
    return PluginSDK_Succeed;
}

void AIEnginePluginHost::release_task_pipe() {
    TaskPipeHost::release_task_pipe();
    // Never answered (only the P2P host answers a loss), but not kept for ever.
    shared().requests.drop_host(serial_);
}

int AIEnginePluginHost::create_local_server(mojo::OutgoingInvitation invitation) {
    return make_local_server<AIEngineServerImpl>(invitation, Library_Id_Ai_Engine, mutex(), local_server_, kSource,
                                                 __LINE__);
}

}  // namespace com::pluginsystem::plugin
