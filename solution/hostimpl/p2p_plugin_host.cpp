/*
 * Sends P2P manager calls over the task pipe and brings answers back to the client's callbacks or
 * to a waiting query. The task operations store a request under a fresh cookie before they send,
 * and the reply function takes it out by that cookie, so whichever comes first, reply or pipe
 * loss, settles it. The queries block in call_and_wait under the host's mutex, and the speed limit
 * is also throttled by a process-wide mark and time. Losing or releasing the pipe clears that mark
 * and settles this host's requests; a new session forgets the stored version and limit.
 */
#include "solution/hostimpl/p2p_plugin_host.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/tagged_reply.h"
#include "framework/pluginmanager/hosting_statistic.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "platform/base/location.h"
#include "platform/mojo/bindings/enum_utils.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"
#include "solution/hostimpl/local_server.h"
#include "solution/hostimpl/p2p_requests.h"
#include "solution/serverimpl/p2p_server_impl.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "solution/hostimpl/p2p_plugin_host";
constexpr const char* kHost = "P2pPluginHost";
constexpr int kPluginId = 1000;
// Counted from the moment a query is sent, not from its reply; within it the stored limit is
// returned without asking.
constexpr int64_t kSpeedLimitQueryIntervalMs = 3000;
using Lock = boost::lock_guard<boost::recursive_mutex>;

// Process-wide for all P2P hosts; never destroyed, so a reply arriving while
// the process exits finds it.
struct P2pShared {
    P2pRequests requests;

    // The queries' waits, which the task pipe's loss ends.
    ReplyGroup waits;
    // The slots must stay declared after `waits`: members are built in order, and each slot's
    // constructor adds itself to that group's list.
    ReplyGroup::Slot<int32_t> unit_reply{waits, 0};
    ReplyGroup::Slot<std::string> version_reply{waits};
    ReplyGroup::Slot<uint32_t> speed_limit_reply{waits, 0};
    std::mutex speed_limit_mutex;
    // This mark, the tag and the time below are guarded by speed_limit_mutex. The mark outlives a
    // wait that timed out; the matching reply, a pipe loss or a new session clears it.
    bool speed_limit_in_flight = false;
    base::TaggedReply<uint32_t>::Tag speed_limit_tag = 0;
    // 0 means no query counts as recent, so the next one is sent at once.
    int64_t speed_limit_last_request = 0;
};

P2pShared& shared() {
    // The first caller builds the state, and the language makes that initialisation happen once
    // even when threads race for it.
    static auto* state = new P2pShared();
    return *state;
}

// Serials are handed out by pre-increment, so the first host gets 1 and the default host_serial of
// 0 in a request matches no host.
std::atomic<uint64_t> g_host_serial{0};

// Takes out every request the host `serial` made and answers them on the
// IPC thread, after every lock is released. With the IPC thread gone
// (teardown) they are dropped: no client callback runs after uninit.
void answer_host_requests(uint64_t serial) {
    // Taking the requests out before anything is posted means a reply that arrives from now on
    // finds none of them, and no callback runs twice.
    std::vector<P2pRequest> taken = shared().requests.take_host(serial);
    if (taken.empty()) return;
    if (auto runner = mojo::core::GetIOTaskRunner()) {
        // The task owns the vector and holds no pointer to the host, so it can run after the host
        // is destroyed.
        runner->PostTask(FROM_HERE, ::base::BindOnce(&answer_not_running, std::move(taken), kHost));
    }
}

// The speed limit can no longer be answered by the lost pipe: the next
// query asks again.
void clear_speed_limit_in_flight() {
    P2pShared& state = shared();
    std::lock_guard<std::mutex> lock(state.speed_limit_mutex);
    state.speed_limit_in_flight = false;
}

// What was learnt of the previous host's kernel (a loss, an update or a new
// session may bring another one) is asked afresh by a new host.
void forget_kernel_answers() {
    P2pShared& state = shared();
    {
        std::lock_guard<std::mutex> lock(state.speed_limit_mutex);
        state.speed_limit_in_flight = false;
        // Without this reset a new host asking within 3000 ms of the old host's query would get
        // the stored limit instead of asking its own kernel.
        state.speed_limit_last_request = 0;
    }
    state.version_reply.abandon();
    // An empty text is what makes zorp2p_get_sdk_version send its query again.
    state.version_reply.put(state.version_reply.begin(), std::string());
    state.speed_limit_reply.abandon();
    state.speed_limit_reply.put(state.speed_limit_reply.begin(), 0);
}

void on_create_reply(int64_t cookie, mojom::P2pResultPtr result, int64_t task_handle) {
    P2pRequest request;
    if (result) {
        // Already answered (the host was lost meanwhile): no statistic either.
        if (!shared().requests.take(cookie, &request)) return;
        if (request.create_callback) {
            // The result lives on this stack frame, so the client may use the pointer only during
            // the callback.
            _AsyncResult reply{request.user_data, static_cast<int32_t>(result->error_code), result->extra_code};
            call_client(kHost, "create callback",
                        [&] { request.create_callback(&reply, static_cast<unsigned long>(task_handle)); });
        }
    }
    report_hosting_statistic(StatisticSource::kHost, kPluginId, "remote_create_task_callback");
}

void on_control_reply(int64_t cookie, mojom::P2pResultPtr result) {
    P2pRequest request;
    // The order of the tests matters: a null result leaves the request pending, to be answered
    // when its host is lost, while a request that is found is taken out before its callback is
    // looked at.
    if (!result || !shared().requests.take(cookie, &request) || !request.control_callback) return;
    _AsyncResult reply{request.user_data, static_cast<int32_t>(result->error_code), result->extra_code};
    call_client(kHost, "control callback", [&] { request.control_callback(&reply); });
}

void on_tasks_info_reply(int64_t cookie, mojom::P2pResultPtr result, std::vector<mojom::DownloadTaskInfoPtr> infos,
                         int32_t count) {
    P2pRequest request;
    if (!result || !shared().requests.take(cookie, &request) || !request.tasks_info_callback) return;
    _AsyncResult reply{request.user_data, static_cast<int32_t>(result->error_code), result->extra_code};
    // Never more records than arrived; an empty answer still reaches the
    // client (a refused query is answered with none).
    const int records = std::max(0, std::min<int>(count, static_cast<int>(infos.size())));
    // With a count of 5 and 3 infos there are 3 records; with a count of -1 there are 0, and the
    // client gets a null array.
    std::vector<_st_TaskInfo> converted(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) {
        _st_TaskInfo& record = converted[static_cast<size_t>(i)];
        record = _st_TaskInfo{};
        const mojom::DownloadTaskInfoPtr& info = infos[static_cast<size_t>(i)];
        // A null info keeps its place as a zeroed record, so the later records stay at the index
        // they arrived with.
        if (!info) continue;
        record.error_code = static_cast<int32_t>(info->error_code);
        record.value_1 = info->value_1;
        record.value_2 = info->value_2;
        record.value64_1 = info->value64_1;
        record.value64_2 = info->value64_2;
        record.value64_3 = info->value64_3;
        record.value_3 = static_cast<int64_t>(info->value_3);
        record.value_4 = static_cast<int64_t>(info->value_4);
        // The characters belong to `infos`, which lives until this function returns and so
        // outlasts the callback below; a client that wants the text later must copy it.
        record.text = info->text.c_str();
        record.value_5 = info->value_5;
        internal_log(PluginSDKLog_Error, "P2pPluginHost on_get_taskinfo %s", info->text.c_str());
    }
    call_client(kHost, "tasks info callback",
                [&] { request.tasks_info_callback(&reply, records ? converted.data() : nullptr, records); });
}

// Runs during static initialisation, which puts the host's factory function in the registry under
// its library id before any host is built. The constructor names the variable only to mark it as
// used.
const auto g_registered =
    PluginFactoryRegistry::register_func(Library_Id_Zorp2p, internal::create_plugin_factory_func<P2pPluginHost>);

}  // namespace

// The base gets the process-wide wait group, the one all three query slots have joined.
P2pPluginHost::P2pPluginHost() : TaskPipeHost(kSource, kHost, shared().waits), serial_(++g_host_serial) {
    (void)g_registered;
}

// The remote is reset while this class's own members still exist; left to the base, it would go
// only after them.
P2pPluginHost::~P2pPluginHost() {
    remote_.reset();
}

// The caller passes its own line so that the assertion names the operation that was refused.
// Callers hold the host's mutex, so the answer stays tied to the work that follows.
bool P2pPluginHost::check_serving(int line) {
    if (is_serving()) return true;
    base::assert_fail(kSource, line);
    return false;
}

void P2pPluginHost::set_kernel_init_success(bool success) {
    // No lock: the remote is thread-safe, and a query may hold the host's
    // mutex for a second.
    if (remote_.is_bound()) remote_->set_kernel_init_success(success);
}

void P2pPluginHost::zorp2p_init(const std::string& config) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    // Serving and bound are separate tests: an unbound remote drops the call without an assertion
    // line.
    if (!remote_.is_bound()) return;
    remote_->zorp2p_init(config);
    internal_log(PluginSDKLog_Info, "P2pPluginHost zorp2p_init");
}

void P2pPluginHost::zorp2p_create_p2sp_task(const _st_P2P_CreateInfo* info, P2pCreateTaskCallback callback,
                                            void* user_data) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    // The texts become message strings, which cannot be built from a null pointer, so all four are
    // required.
    if (!info || !callback || !info->text_1 || !info->text_2 || !info->text_3 || !info->text_4) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    // This test comes before the request is stored; otherwise a request that was never sent would
    // wait for a reply that cannot come.
    if (!remote_.is_bound()) return;
    P2pRequest request;
    request.create_callback = callback;
    request.user_data = user_data;
    request.host_serial = serial_;
    // Stored before the send, because the reply may run on the IPC thread before this method
    // returns.
    const int64_t cookie = shared().requests.add(request);
    // The reply function is bound to the cookie alone, not to this host, so a reply that comes
    // after the host is gone touches only the process-wide state.
    remote_->zorp2p_create_p2sp_task(mojom::CreateInfo::New(info->text_1, info->text_2, info->text_3, info->text_4,
                                                            info->value, info->flag_1, info->flag_2),
                                     cookie, ::base::BindOnce(&on_create_reply, cookie));
    internal_log(PluginSDKLog_Info, "P2pPluginHost zorp2p_create_p2sp_task");
    report_statistic("remote_create_task", kPluginId);
}

void P2pPluginHost::zorp2p_control_task(uint64_t task_handle, int operation, P2pControlTaskCallback callback,
                                        void* user_data) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    mojom::TaskOpertionEnum known{};
    // An unknown operation would make the host close the pipe.
    if (!callback || !mojo::ConvertToKnownEnumValue(operation, &known)) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    if (!remote_.is_bound()) return;
    P2pRequest request;
    request.control_callback = callback;
    request.user_data = user_data;
    request.host_serial = serial_;
    const int64_t cookie = shared().requests.add(request);
    // `known` holds the checked enum value, so the raw operation number never reaches the pipe.
    remote_->zorp2p_control_task(static_cast<int64_t>(task_handle), known, cookie,
                                 ::base::BindOnce(&on_control_reply, cookie));
}

void P2pPluginHost::zorp2p_get_tasks_info(const uint64_t* task_handles, int count, P2pTasksInfoCallback callback,
                                          void* user_data) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (!task_handles || !callback) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    if (!remote_.is_bound()) return;
    P2pRequest request;
    request.tasks_info_callback = callback;
    request.user_data = user_data;
    request.host_serial = serial_;
    const int64_t cookie = shared().requests.add(request);
    // One handle travels: the host asks the kernel for `count` from there.
    remote_->zorp2p_get_tasks_info(static_cast<int64_t>(task_handles[0]), count, cookie,
                                   ::base::BindOnce(&on_tasks_info_reply, cookie));
}

void P2pPluginHost::zorp2p_set_param(int key, const char* value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (!value) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    if (remote_.is_bound()) remote_->zorp2p_set_param(key, value);
    internal_log(PluginSDKLog_Info, "P2pPluginHost zorp2p_set_param %d", key);
}

void P2pPluginHost::zorp2p_set_task_param(uint64_t task_handle, int key, const char* value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (!value) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    if (remote_.is_bound()) remote_->zorp2p_set_task_param(static_cast<int64_t>(task_handle), key, value);
}

// Takes neither the lock nor the serving check, so it does not wait behind a query that holds the
// mutex; without a bound remote it does nothing.
void P2pPluginHost::zorp2p_set_try_speedup(bool enable) {
    if (remote_.is_bound()) remote_->zorp2p_set_try_speedup(enable);
}

void P2pPluginHost::zorp2p_set_speed_limit(uint32_t limit) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (remote_.is_bound()) remote_->zorp2p_set_speed_limit(limit);
}

void P2pPluginHost::zorp2p_add_rapid_upload_file(const _st_RapidUpload_Info* info) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (!info || !info->text_1 || !info->text_2) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    if (!remote_.is_bound()) return;
    // The client's texts are wide strings and the message carries UTF-8, hence the conversion of
    // both.
    remote_->zorp2p_add_rapid_upload_file(
        mojom::RapidUploadInfo::New(base::platform::wstring_to_utf8string(info->text_1),
                                    base::platform::wstring_to_utf8string(info->text_2), info->value));
}

int P2pPluginHost::zorp2p_unit() {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return kUnitNoAnswer;
    auto& reply = shared().unit_reply;
    // The host's mutex stays held during the wait, so other locked operations of this host queue
    // behind it until the reply, the timeout or the loss of the pipe.
    return call_and_wait(reply, kReplyTimeout,
                         [&](auto* server, auto tag) { server->zorp2p_unit(put_reply(reply, tag, kHost)); })
        .value_or(kUnitNoAnswer);
}

// The returned pointer is into version_text_, so it holds only until the next version query on
// this host or the host's destruction.
const char* P2pPluginHost::zorp2p_get_sdk_version() {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) {
        version_text_.clear();
        return version_text_.c_str();
    }
    auto& reply = shared().version_reply;
    version_text_ = reply.value();
    // Once known, the version is never asked again; unanswered, the text is
    // the last one stored.
    if (version_text_.empty()) {
        // The fallback is read after the wait has ended, so a version stored in the meantime is
        // still picked up.
        version_text_ = call_and_wait(reply, kReplyTimeout, [&](auto* server, auto tag) {
                            server->zorp2p_get_sdk_version(put_reply(reply, tag, kHost));
                        }).value_or(reply.value());
    }
    return version_text_.c_str();
}

uint32_t P2pPluginHost::zorp2p_get_speed_limit() {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return 0;
    P2pShared& state = shared();
    if (!remote_.is_bound()) return state.speed_limit_reply.value();
    {
        // This lock must end before the wait: the reply takes the same non-recursive mutex, and
        // holding it here would block the reply being waited for.
        std::lock_guard<std::mutex> speed_lock(state.speed_limit_mutex);
        const int64_t now = base::platform::get_tick_count();
        const int64_t last = state.speed_limit_last_request;
        // With a last query at 10000, a call at 12999 is recent and one at 13000 asks again. A
        // clock that stands still or has gone back does not count as recent.
        const bool recent = last != 0 && last < now && now - last < kSpeedLimitQueryIntervalMs;
        // A mark seen here belongs to an earlier query whose reply is still outstanding; the
        // caller gets the last known limit instead of sending a second query.
        if (state.speed_limit_in_flight || recent) return state.speed_limit_reply.value();
        state.speed_limit_in_flight = true;
        state.speed_limit_last_request = now;
    }
    // Under the host's lock, held throughout, no other query comes between
    // the mark and the tag recorded with the send.
    const std::optional<uint32_t> limit =
        call_and_wait(state.speed_limit_reply, kReplyTimeout, [&](auto* server, auto tag) {
            {
                // The tag is recorded before the send, since a reply that came first would not
                // match and would leave the mark set.
                std::lock_guard<std::mutex> speed_lock(state.speed_limit_mutex);
                state.speed_limit_tag = tag;
            }
            server->zorp2p_get_speed_limit(::base::BindOnce(
                [](base::TaggedReply<uint32_t>::Tag tag, uint32_t limit) {
                    P2pShared& state = shared();
                    {
                        std::lock_guard<std::mutex> speed_lock(state.speed_limit_mutex);
                        // Only the reply to the latest query clears the mark. A late reply to an
                        // earlier one leaves it, as the newer query is still waiting.
                        if (state.speed_limit_tag == tag) state.speed_limit_in_flight = false;
                    }
                    state.speed_limit_reply.put(tag, limit);
                },
                tag));
        });
    return limit.value_or(state.speed_limit_reply.value());
}

void P2pPluginHost::on_task_pipe_bound(bool attach_service) {
    // With attach_service false the stored version and limit are kept.
    if (attach_service) forget_kernel_answers();
}

void P2pPluginHost::on_task_pipe_lost() {
    internal_log(PluginSDKLog_Error, "process task disconnect error");
    settle_lost_pipe();
}

void P2pPluginHost::release_task_pipe() {
    // The base lets go of the pipe first, and only then are the requests settled. If the loss was
    // already handled, take_host finds nothing and no second answer is posted.
    TaskPipeHost::release_task_pipe();
    // A lost host's requests are answered whichever pipe loss came first.
    settle_lost_pipe();
}

void P2pPluginHost::settle_lost_pipe() {
    clear_speed_limit_in_flight();
    // Only requests with this host's serial are taken; those of another host stay pending.
    answer_host_requests(serial_);
}

int P2pPluginHost::create_local_server(mojo::OutgoingInvitation invitation) {
    // The server takes the pipe for plugin id 1000 out of the invitation, and local_server_ keeps
    // it alive in this process.
    return make_local_server<P2pServerImpl>(invitation, kPluginId, mutex(), local_server_, kSource, __LINE__);
}

void P2pPluginHost::launch_process(const std::string& path, const ::base::CommandLine& command_line,
                                   const ::base::LaunchOptions& options) {
    // The qualified name calls PluginHost directly, past any override in the class between.
    PluginHost::launch_process(path, command_line, options);
}

}  // namespace com::pluginsystem::plugin
