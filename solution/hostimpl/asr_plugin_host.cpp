#include "solution/hostimpl/asr_plugin_host.h"

#include <atomic>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/tagged_reply.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"
#include "solution/hostimpl/local_server.h"
#include "solution/serverimpl/asr_server_impl.h"
#include "solution/serverimpl/ipc_thread.h"

namespace com::pluginsystem::plugin {

// The notification kind crosses as it came: the client's values are the wire's.
static_assert(static_cast<int>(mojom::SPEECHCAPTURENOTIFY::SPEECHCAPTURENOTIFY_LOG) == asr::SPEECHCAPTURENOTIFY_LOG &&
                  static_cast<int>(mojom::SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_SUCC) ==
                      asr::SPEECHCAPTUREEVENT_SUCC &&
                  static_cast<int>(mojom::SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_ERR) == asr::SPEECHCAPTUREEVENT_ERR,
              "notification kinds");

namespace {

constexpr const char* kSource = "solution/hostimpl/asr_plugin_host";
constexpr const char* kHost = "AsrPluginHost";
using Lock = boost::lock_guard<boost::recursive_mutex>;

// Process-wide for all speech hosts; never destroyed, so a reply arriving
// while the process exits finds it.
struct AsrShared {
    std::atomic<AsrResultCallback> client_callback{nullptr};
    // The waits that the task pipe's loss ends.
    ReplyGroup waits;
    ReplyGroup::Slot<int32_t> init_reply{waits, 0};
    ReplyGroup::Slot<int32_t> uninit_reply{waits, 0};
    ReplyGroup::Slot<int32_t> start_reply{waits, 0};
    ReplyGroup::Slot<int32_t> stop_reply{waits, 0};
};

AsrShared& shared() {
    static auto* state = new AsrShared();
    return *state;
}

const auto g_registered =
    PluginFactoryRegistry::register_func(Library_Id_Asr, internal::create_plugin_factory_func<AsrPluginHost>);

}  // namespace

AsrPluginHost::AsrPluginHost() : TaskPipeHost(kSource, kHost, shared().waits), callback_receiver_(this) {
    (void)g_registered;
}

AsrPluginHost::~AsrPluginHost() {
    callback_receiver_.reset();
    // A notification already being dispatched still uses this object.
    wait_for_ipc_thread();
    remote_.reset();
}

int AsrPluginHost::asr_init(AsrResultCallback callback) {
    shared().client_callback = callback;
    // The callback pipe is opened after the wait: a teardown meanwhile must
    // not leave this host freed under the call.
    const auto keep = hold();
    if (!keep) return kNoAnswer;
    auto& reply = shared().init_reply;
    const int32_t result = call_and_wait(reply, kReplyTimeout, [&](auto* server, auto tag) {
                               server->asr_init(put_reply(reply, tag, kHost));
                           }).value_or(kNoAnswer);
    set_asr_callback();
    return result;
}

int AsrPluginHost::asr_uninit() {
    shared().client_callback = nullptr;
    // Outside the host's lock: once a notification being delivered has
    // ended, none reaches the client any more. On the IPC thread (from the
    // callback itself) this returns at once, as waiting would deadlock.
    wait_for_ipc_thread();
    auto& reply = shared().uninit_reply;
    return call_and_wait(reply, kReplyTimeout,
                         [&](auto* server, auto tag) { server->asr_uninit(put_reply(reply, tag, kHost)); })
        .value_or(kNoAnswer);
}

int AsrPluginHost::asr_start_recognition(const char* param) {
    if (!param) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Succeed;
    }
    auto& reply = shared().start_reply;
    call_and_wait(reply, kReplyTimeout,
                  [&](auto* server, auto tag) { server->asr_start_recognition(param, put_reply(reply, tag, kHost)); });
    return PluginSDK_Succeed;
}

int AsrPluginHost::asr_stop_recognition() {
    auto& reply = shared().stop_reply;
    return call_and_wait(reply, kReplyTimeout,
                         [&](auto* server, auto tag) { server->asr_stop_recognition(put_reply(reply, tag, kHost)); })
        .value_or(kNoAnswer);
}

int AsrPluginHost::set_asr_callback() {
    Lock lock(mutex());
    if (!remote_.is_bound()) return PluginSDK_Succeed;
    mojo::MessagePipe pipe;
    // Binding anew closes the earlier callback pipe; its host side goes with it.
    callback_receiver_.reset();
    callback_receiver_.Bind(mojo::PendingReceiver<mojom::AsrCallback>(std::move(pipe.handle0)),
                            mojo::core::GetIOTaskRunner());
    remote_->set_asr_callback(mojo::PendingRemote<mojom::AsrCallback>(std::move(pipe.handle1), 0));
    return PluginSDK_Succeed;
}

void AsrPluginHost::on_asr_result(mojom::SPEECHCAPTURENOTIFY notify, const std::string& text) {
    const AsrResultCallback callback = shared().client_callback;
    if (!callback) return;
    call_client(kHost, "result callback",
                [&] { callback(static_cast<asr::SPEECHCAPTURENOTIFY>(notify), text.c_str()); });
}

// Under the host's lock: no wait for the IPC thread here, whose client
// callback might be waiting for that lock. (A lost pipe's restart rebinds
// the remote only; the client calls asr_init again for a new callback pipe.)
void AsrPluginHost::release_task_pipe() {
    TaskPipeHost::release_task_pipe();
    callback_receiver_.reset();
}

int AsrPluginHost::create_local_server(mojo::OutgoingInvitation invitation) {
    return make_local_server<AsrServerImpl>(invitation, Library_Id_Asr, mutex(), local_server_, kSource, __LINE__);
}

}  // namespace com::pluginsystem::plugin
