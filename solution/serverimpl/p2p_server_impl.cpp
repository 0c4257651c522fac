/*
 * Bridges the SDK's P2P requests to the download kernel. A request that expects a kernel answer is
 * stored in g_pending_replies under a host cookie, and that cookie travels through the kernel as
 * user data. The kernel's static callback uses it to take the entry back out, converts the
 * kernel's records to mojom ones and replies with the client's own cookie. Other requests go
 * straight to the manager. At shutdown, uninitialize answers whatever this server still has
 * waiting.
 */
#include "solution/serverimpl/p2p_server_impl.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/internal_log.h"
#include "base/text_util.h"
#include "platform/mojo/core.h"
#include "sdk/zorp2p_util_manager.h"
#include "solution/serverimpl/plugin_server_factory.h"

namespace com::pluginsystem::plugin {

namespace {

// Registered before the table below is built, as the unit's order of
// static initialisation.
const bool g_p2p_registered = base::PluginServerFactoryRegistry::register_func(
    Library_Id_Zorp2p, [] { return create_server_factory_func<P2pServerImpl>(); });

// Never destroyed, like the other tables the plugin library's own threads
// reach: they may call back while the process's exit destroys static objects.
P2pPendingReplies& g_pending_replies = *new P2pPendingReplies();

// Needs a non-null result, which holds in the kernel callbacks because take refuses a null one
// before it runs the reply. Only error_code is translated; second_code passes unchanged.
mojom::P2pResultPtr make_result(int64_t cookie, const _AsyncResult* result) {
    return mojom::P2pResult::New(cookie, P2pServerImpl::to_error_code(result->error_code), result->second_code,
                                 std::string());
}

// The pointer is just the number in another type: take casts it back to find the entry, and it
// must not be dereferenced.
void* as_user_data(int64_t host_cookie) {
    return reinterpret_cast<void*>(host_cookie);
}

}  // namespace

P2pServerImpl::P2pServerImpl(mojo::ScopedHandleBase<mojo::MessagePipeHandle> task_pipe)
    : receiver_(this), task_pipe_(std::move(task_pipe)) {
    (void)g_p2p_registered;
}

// Whatever happens to the binding meanwhile, the server outlives every
// request and disconnect handler of it: uninitialize waits for them.
P2pServerImpl::~P2pServerImpl() {
    receiver_.reset_and_wait();
}

int P2pServerImpl::initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) {
    // Bound on the IO thread with its handler in one step: a pipe lost at
    // once still ends the host (the base keeps a loss reported before it
    // is initialised).
    receiver_.rebind_for(this, std::move(task_pipe_));
    return PluginServerImpl::initialize(plugin_id, std::move(library_path), std::move(disconnect_callback));
}

// Codes from Api_Error_Not_Running up to 0 keep their number, which relies on the kernel and the
// mojom enum numbering them alike. Anything outside becomes Api_Error_UnKnown: a positive 5, for
// example, fails the first test.
mojom::ErrorCodeEnum P2pServerImpl::to_error_code(int32_t kernel_code) {
    if (kernel_code <= 0 && kernel_code >= static_cast<int32_t>(mojom::ErrorCodeEnum::Api_Error_Not_Running)) {
        return static_cast<mojom::ErrorCodeEnum>(kernel_code);
    }
    internal_log(PluginSDKLog_Warning, "P2pServerImpl kernel error code %d is not a known code", kernel_code);
    return mojom::ErrorCodeEnum::Api_Error_UnKnown;
}

void P2pServerImpl::uninitialize() {
    // The kernel stops while the entries are still in the table, so an answer it gives during
    // shutdown finds its request and goes out with the real result.
    if (auto adapter = base::get_zor_p2p_manager()) adapter->zorp2p_unit();
    // Replies the kernel will no longer give are answered while the pipe
    // may still carry them; afterwards nothing could send them.
    answer_waiting_not_running();
    // After this wait no request of the binding is running or can start, so the second sweep below
    // is final.
    receiver_.reset_and_wait();
    // A request that was running meanwhile may have left one more.
    answer_waiting_not_running();
    PluginServerImpl::uninitialize();
}

void P2pServerImpl::answer_waiting_not_running() {
    g_pending_replies.answer_not_running(this);
}

// Shares its counter with register_pending: if this returns 1, the next stored request gets 2, so
// the two do not hand out the same number twice.
int64_t P2pServerImpl::get_cookie() {
    return g_pending_replies.next_cookie(cookie_counter_);
}

// The server tag is what uninitialize later searches by, so each waiting request has to be stored
// through here.
int64_t P2pServerImpl::register_pending(P2pCallbackEntry entry) {
    entry.server = this;
    return g_pending_replies.add(cookie_counter_, std::move(entry));
}

// The unnamed argument holds a share in the server's ownership until the handler returns.
void P2pServerImpl::on_disconnect_error(boost::shared_ptr<P2pServerImpl>) {
    process_disconnected();
}

// Like the other requests that have no reply, this one is silently skipped when no manager is
// available.
void P2pServerImpl::set_kernel_init_success(bool success) {
    if (auto adapter = base::get_zor_p2p_manager()) adapter->set_kernel_init_success(success);
}

void P2pServerImpl::zorp2p_init(const std::string& config) {
    if (auto adapter = base::get_zor_p2p_manager()) adapter->zorp2p_init(config);
    internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_init");
}

void P2pServerImpl::zorp2p_set_param(int32_t key, const std::string& value) {
    if (auto adapter = base::get_zor_p2p_manager()) adapter->zorp2p_set_param(key, value.c_str());
}

void P2pServerImpl::zorp2p_set_task_param(int64_t task_handle, int32_t key, const std::string& value) {
    if (auto adapter = base::get_zor_p2p_manager()) {
        // Handles are int64_t on the pipe and unsigned long in the kernel, a 32-bit type on
        // Windows. A handle that the kernel gave out survives the round trip, because it began as
        // an unsigned long.
        adapter->zorp2p_set_task_param(static_cast<unsigned long>(task_handle), key, value.c_str());
    }
}

void P2pServerImpl::zorp2p_set_try_speedup(bool enable) {
    if (auto adapter = base::get_zor_p2p_manager()) adapter->zorp2p_set_try_speedup(enable);
}

void P2pServerImpl::zorp2p_set_speed_limit(uint32_t speed_limit) {
    if (auto adapter = base::get_zor_p2p_manager()) adapter->zorp2p_set_speed_limit(speed_limit);
}

void P2pServerImpl::zorp2p_create_p2sp_task(mojom::CreateInfoPtr info, int64_t cookie,
                                            zorp2p_create_p2sp_taskCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    // Answered at once with task handle 0 and the client's cookie; nothing is stored, so no kernel
    // answer is awaited.
    if (!adapter || !info) {
        std::move(callback).Run(p2p_not_running(cookie), 0);
        internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_create_task");
        return;
    }
    P2pCallbackEntry entry;
    entry.create_task_callback = std::move(callback);
    entry.cookie = cookie;
    // Stored before the kernel is called, since the kernel may answer from its own thread before
    // the call returns and take would then find nothing. If the client sent cookie 42 and the
    // counter stood at 2, the kernel carries 3 and the reply goes out with 42.
    const int64_t host_cookie = register_pending(std::move(entry));

    // The record only borrows the strings of info, so its pointers are valid no longer than this
    // method runs.
    _st_P2P_CreateInfo record{info->text_1.c_str(), info->text_2.c_str(), info->text_3.c_str(), info->text_4.c_str(),
                              info->value,          info->flag_1,         info->flag_2};
    adapter->zorp2p_create_p2sp_task(&record, &P2pServerImpl::callback_p2p_crate_task, as_user_data(host_cookie));
    if (!info->text_2.empty()) {
        // Uses the local host_cookie, because the entry may already have been answered and removed
        // on a kernel thread.
        internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_create_task %s cookie=%lld", info->text_2.c_str(),
                     static_cast<long long>(host_cookie));
    }
    internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_create_task");
}

void P2pServerImpl::zorp2p_control_task(int64_t task_handle, mojom::TaskOpertionEnum operation, int64_t cookie,
                                        zorp2p_control_taskCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    if (!adapter) {
        std::move(callback).Run(p2p_not_running(cookie));
        return;
    }
    P2pCallbackEntry entry;
    entry.task_operation_callback = std::move(callback);
    entry.cookie = cookie;
    const int64_t host_cookie = register_pending(std::move(entry));
    // The operation is converted by number, so TaskOpertionEnum and eTaskOperation must keep equal
    // values. The entry is already stored here, for the same reason as in zorp2p_create_p2sp_task.
    adapter->zorp2p_control_task(static_cast<unsigned long>(task_handle), static_cast<eTaskOperation>(operation),
                                 &P2pServerImpl::callback_p2p_task_operation, as_user_data(host_cookie));
    internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_control_task cookie=%lld handle=%lld",
                 static_cast<long long>(host_cookie), static_cast<long long>(task_handle));
}

void P2pServerImpl::zorp2p_get_tasks_info(int64_t task_handle, int32_t count, int64_t cookie,
                                          zorp2p_get_tasks_infoCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    if (!adapter) {
        std::move(callback).Run(p2p_not_running(cookie), {}, 0);
        return;
    }
    P2pCallbackEntry entry;
    entry.task_info_callback = std::move(callback);
    entry.cookie = cookie;
    const int64_t host_cookie = register_pending(std::move(entry));
    // count goes to the kernel as the client sent it; the number of records in the reply follows
    // the count the kernel's callback reports instead.
    adapter->zorp2p_get_tasks_info(static_cast<unsigned long>(task_handle), count,
                                   &P2pServerImpl::callback_p2p_get_taskinfo, as_user_data(host_cookie));
    internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_get_tasks_info cookie=%lld handle=%lld",
                 static_cast<long long>(host_cookie), static_cast<long long>(task_handle));
}

void P2pServerImpl::zorp2p_unit(zorp2p_unitCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    // Stops the kernel but leaves waiting entries in the table; they go when the kernel answers
    // them or when uninitialize runs.
    std::move(callback).Run(adapter ? adapter->zorp2p_unit() : PluginSDK_Error_Plugin_Unavailable);
}

void P2pServerImpl::zorp2p_get_sdk_version(zorp2p_get_sdk_versionCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    const char* version = adapter ? adapter->zorp2p_get_sdk_version() : nullptr;
    // Building a std::string from a null pointer is undefined, so a missing manager or version
    // becomes the empty text.
    std::move(callback).Run(std::string(version ? version : ""));
}

void P2pServerImpl::zorp2p_get_speed_limit(zorp2p_get_speed_limitCallback callback) {
    auto adapter = base::get_zor_p2p_manager();
    if (!adapter) {
        std::move(callback).Run(0);
        return;
    }
    // The reply is handed to the manager itself and takes no host cookie, so the sweep in
    // uninitialize does not cover it.
    adapter->zorp2p_get_speed_limit(std::move(callback));
}

void P2pServerImpl::zorp2p_add_rapid_upload_file(mojom::RapidUploadInfoPtr info) {
    auto adapter = base::get_zor_p2p_manager();
    if (!adapter || !info) return;
    // The wide strings are named locals because the record keeps bare pointers into them;
    // temporaries would be gone before the kernel call.
    const std::wstring text_1 = base::string_to_wstring(info->text_1);
    const std::wstring text_2 = base::string_to_wstring(info->text_2);
    _st_RapidUpload_Info record{text_1.c_str(), text_2.c_str(), info->value};
    adapter->zorp2p_add_rapid_upload_file(&record);
}

void P2pServerImpl::on_callback_p2p_crate_task(zorp2p_create_p2sp_taskCallback callback, const _AsyncResult* result,
                                               unsigned long task_handle, int64_t cookie) {
    // The callback is empty when the entry belonged to another kind of request. Nothing is sent
    // then, and take answers the entry's real callback afterwards.
    if (callback) std::move(callback).Run(make_result(cookie, result), static_cast<int64_t>(task_handle));
    internal_log(PluginSDKLog_Info, "P2pServerImpl on_callback_p2p_crate_task handle=%llu",
                 static_cast<unsigned long long>(task_handle));
}

void P2pServerImpl::on_callback_p2p_task_operation(zorp2p_control_taskCallback callback, const _AsyncResult* result,
                                                   int64_t cookie) {
    if (callback) std::move(callback).Run(make_result(cookie, result));
}

void P2pServerImpl::on_callback_p2p_get_taskinfo(zorp2p_get_tasks_infoCallback callback, const _AsyncResult* result,
                                                 const _st_TaskInfo* infos, int count, int64_t cookie) {
    // Tested before the records are read, so an answer to another kind of request costs no
    // conversion.
    if (!callback) return;
    std::vector<mojom::DownloadTaskInfoPtr> tasks;
    // No records is still an answer: an empty list rather than silence.
    const int records = infos && count > 0 ? count : 0;
    tasks.reserve(static_cast<size_t>(records));
    // With a valid array and count 3 the loop runs three times; a null array or a count of -1
    // gives records 0, and the pointer is not touched.
    for (int i = 0; i < records; ++i) {
        const _st_TaskInfo& info = infos[i];
        // The record is packed: its 64-bit fields are read by value, never
        // bound to references.
        const int64_t value64_1 = info.value64_1;
        const int64_t value64_2 = info.value64_2;
        const int32_t value_3 = static_cast<int32_t>(info.value_3);
        const int32_t value_4 = static_cast<int32_t>(info.value_4);
        const char* text = info.text;
        // Each task has its own error code, but second_code comes from the overall result and is
        // the same for all of them. The 0 and the two -1 values are fixed, not read from the
        // record.
        tasks.push_back(mojom::DownloadTaskInfo::New(to_error_code(info.error_code), info.value_1, info.value_2,
                                                     value64_1, value64_2, int64_t{0}, value_3, value_4,
                                                     std::string(text ? text : ""), result->second_code, -1, -1));
    }
    std::move(callback).Run(make_result(cookie, result), std::move(tasks), records);
}

// A reply of another kind than the entry's leaves the entry's own reply
// set: the table then answers it not running.
void P2pServerImpl::callback_p2p_crate_task(const _AsyncResult* result, unsigned long task_handle) {
    // take runs the lambda before it returns, so capturing the kernel's arguments by reference is
    // sound. It runs outside the table's lock, on the thread the kernel called from.
    g_pending_replies.take(result, [&](P2pCallbackEntry& entry) {
        if (entry.server) {
            on_callback_p2p_crate_task(std::move(entry.create_task_callback), result, task_handle, entry.cookie);
        }
        internal_log(PluginSDKLog_Info, "P2pServerImpl zorp2p_create_task_callback");
    });
}

void P2pServerImpl::callback_p2p_task_operation(const _AsyncResult* result) {
    g_pending_replies.take(result, [&](P2pCallbackEntry& entry) {
        // The server pointer is only tested, not followed: the reply needs nothing but the entry,
        // so it does not touch the server object from a kernel thread.
        if (entry.server) {
            on_callback_p2p_task_operation(std::move(entry.task_operation_callback), result, entry.cookie);
        }
    });
}

void P2pServerImpl::callback_p2p_get_taskinfo(const _AsyncResult* result, const _st_TaskInfo* infos, int count) {
    // The infos array is converted inside this call, so nothing here refers to the kernel's memory
    // once the callback returns.
    g_pending_replies.take(result, [&](P2pCallbackEntry& entry) {
        if (entry.server) {
            on_callback_p2p_get_taskinfo(std::move(entry.task_info_callback), result, infos, count, entry.cookie);
        }
        // Logs the host cookie, which matches the line written by zorp2p_get_tasks_info;
        // entry.cookie is the client's number. result cannot be null here, as take has already
        // refused that case.
        internal_log(PluginSDKLog_Info, "P2pServerImpl callback_p2p_get_taskinfo cookie=%lld",
                     static_cast<long long>(reinterpret_cast<int64_t>(result->user_data)));
    });
}

}  // namespace com::pluginsystem::plugin
