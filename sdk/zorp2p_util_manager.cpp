/*
 * Runs the P2P kernel library's calls on the logic loop: a public method copies its arguments and
 * posts a job, and the matching _thread method checks that the kernel has started, looks up its
 * function and calls it. Most public methods first queue a start while none has succeeded, which
 * relies on the loop running jobs in the order they were posted. Requests with a callback are
 * answered by the kernel or, when they cannot reach it, by a refusal made here. The start flag is
 * written under kernel_init_mutex, and the waiting speed limit callbacks are kept under
 * speed_limit_mutex.
 */
#include "sdk/zorp2p_util_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/internal_log.h"
#include "base/md5_util.h"
#include "base/message_loop_manager.h"
#include "base/text_util.h"
#include "sdk/library_function.h"

namespace com::pluginsystem::base {

// Weak, so a strong definition elsewhere in the program takes its place at link time. With this
// one callers get an empty pointer and have to test for it.
__attribute__((weak)) boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager() {
    return {};
}

}  // namespace com::pluginsystem::base

namespace com::pluginsystem::sdk {

namespace {

// The kernel's header declares pointer types rather than functions, so there is no declaration to
// take the type and name from. Type and text are paired by hand below, and the compiler cannot
// notice a mismatch.
template <class Fn>
constexpr LibraryFunction<Fn> kernel_function(const char* name) {
    return {Library_Id_Zorp2p, name};
}

const auto kInitEx = kernel_function<zorp2p_init_ex_func>("zorp2p_init_ex");
const auto kUnit = kernel_function<zorp2p_unit_func>("zorp2p_unit");
const auto kGetSdkVersion = kernel_function<get_sdk_version_func>("get_sdk_version");
const auto kCreateDownloadTask = kernel_function<create_download_task_func>("create_download_task");
const auto kControlTask = kernel_function<control_task_func>("control_task");
const auto kSetTaskParam = kernel_function<set_task_param_func>("set_task_param");
const auto kGetDownloadTasksInfo = kernel_function<get_download_tasks_info_func>("get_download_tasks_info");
const auto kAddRapidUploadFile = kernel_function<add_rapid_upload_file_func>("add_rapid_upload_file");
const auto kSetTrySpeedup = kernel_function<SetTrySpeedup_func>("SetTrySpeedup");
const auto kGetSpeedLimit = kernel_function<GetSpeedLimit_func>("GetSpeedLimit");
const auto kSetParamInfo = kernel_function<SetParamInfo_func>("SetParamInfo");

// Building a std::string from null is undefined, so null becomes an empty text. The copy also lets
// a job outlive the caller's buffer.
std::string copy_text(const char* text) {
    return text ? std::string(text) : std::string();
}
std::wstring copy_text(const wchar_t* text) {
    return text ? std::wstring(text) : std::wstring();
}

// Answers in the kernel's place with task handle 0. When posting fails this runs inside the public
// call, so a callback may arrive before that call has returned.
void refuse_create(zorp2p_create_task_callback callback, void* user_data) {
    if (!callback) return;
    _AsyncResult result{user_data, Zorp2pUtilManager::kNotRunningError, 0};
    callback(&result, 0);
}

void refuse_operation(zorp2p_task_operation_callback callback, void* user_data) {
    if (!callback) return;
    _AsyncResult result{user_data, Zorp2pUtilManager::kNotRunningError, 0};
    callback(&result);
}

void refuse_tasks_info(zorp2p_task_info_callback callback, void* user_data) {
    if (!callback) return;
    _AsyncResult result{user_data, Zorp2pUtilManager::kNotRunningError, 0};
    callback(&result, nullptr, 0);
}

}  // namespace

Zorp2pUtilManager::Zorp2pUtilManager() = default;
Zorp2pUtilManager::~Zorp2pUtilManager() = default;

// Only stores the path; the kernel is started later, by check_kernel_init or zorp2p_init. While
// the path is empty, check_kernel_init starts nothing.
int Zorp2pUtilManager::initialize(const std::string& path) {
    boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
    app_cache_path = path;
    return PluginSDK_Succeed;
}

void Zorp2pUtilManager::uninitialize() {
    {
        // check_kernel_init reads the path from the IPC thread.
        boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
        app_cache_path.clear();
    }
    // Declared outside the locked block, so the callbacks are destroyed after the mutex is
    // released and their destructors do not run under it. Jobs already posted for them find the
    // list empty and return.
    std::vector<SpeedLimitCallback> dropped;
    {
        boost::lock_guard<boost::recursive_mutex> lock(speed_limit_mutex);
        dropped.swap(speed_limit_callbacks);
    }
}

void Zorp2pUtilManager::set_kernel_init_success(bool success) {
    boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
    kernel_init_success = success;
}

// The start is only queued, not awaited: the flag may still be false on return, and it is the
// caller's own job, posted afterwards, that tests it. The stored path serves as the kernel's
// config text.
void Zorp2pUtilManager::check_kernel_init() {
    boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
    if (!kernel_init_success && !app_cache_path.empty()) zorp2p_init(app_cache_path);
}

// False means the job was not accepted and will not run. Callers that hold a callback have to
// answer it themselves then; the setters drop the request.
template <class Job>
bool Zorp2pUtilManager::post(Job job) {
    return base::messageloop::post_to_logic_loop(std::move(job));
}

// The first test spares callers the mutex once the kernel runs. The second, under the lock,
// catches a start whose outcome was stored in between, so such a caller is not refused.
bool Zorp2pUtilManager::kernel_ready(const char* refusal, int level) {
    if (kernel_init_success) return true;
    boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
    if (kernel_init_success) return true;
    internal_log(level, "%s", refusal);
    return false;
}

// Null has two causes, a kernel that has not started and a name that cannot be resolved; just the
// first is logged. Callers refuse the request in both cases.
template <class Fn>
Fn Zorp2pUtilManager::ready_function(const char* refusal, const LibraryFunction<Fn>& function) {
    return kernel_ready(refusal, PluginSDKLog_Warning) ? function.resolve() : nullptr;
}

void Zorp2pUtilManager::zorp2p_init(std::string config) {
    // shared_from_this puts an owning pointer into the job, so the manager lives until the job has
    // run. It requires that the manager is itself held by a shared_ptr.
    post(boost::bind(&Zorp2pUtilManager::zorp2p_init_thread, shared_from_this(), std::move(config)));
}

// Runs on the caller's thread because the result is returned directly.
int Zorp2pUtilManager::zorp2p_unit() {
    if (!kernel_ready("sdk_zorp2p_unit: kernel is not inited", PluginSDKLog_Warning)) {
        return PluginSDK_Error_Plugin_Unavailable;
    }
    return kUnit.call_or<int>(PluginSDK_Error_Plugin_Unavailable);
}

const char* Zorp2pUtilManager::zorp2p_get_sdk_version() {
    if (!kernel_ready("sdk_zorp2p_get_sdk_version: kernel is not inited", PluginSDKLog_Warning)) return "";
    // A null from the kernel becomes an empty text, so the caller can read the result without a
    // test.
    const char* text = kGetSdkVersion.call_or<const char*>(nullptr);
    return text ? text : "";
}

void Zorp2pUtilManager::zorp2p_create_p2sp_task(const _st_P2P_CreateInfo* info, zorp2p_create_task_callback callback,
                                                void* user_data) {
    // The job runs after this call may have returned, so it carries its own strings instead of the
    // caller's pointers. With a null info the copy stays as constructed and the request still goes
    // on.
    _st_P2P_CreateInfo_thread copy;
    if (info) {
        copy.text_1 = copy_text(info->text_1);
        copy.text_2 = copy_text(info->text_2);
        copy.text_3 = copy_text(info->text_3);
        copy.text_4 = copy_text(info->text_4);
        copy.value = info->value;
        copy.flag_1 = info->flag_1;
        copy.flag_2 = info->flag_2;
    }
    check_kernel_init();
    if (!post(boost::bind(&Zorp2pUtilManager::zorp2p_create_p2sp_task_thread, shared_from_this(), copy, callback,
                          user_data))) {
        refuse_create(callback, user_data);
    }
}

void Zorp2pUtilManager::zorp2p_control_task(unsigned long task_handle, eTaskOperation operation,
                                            zorp2p_task_operation_callback callback, void* user_data) {
    check_kernel_init();
    if (!post(boost::bind(&Zorp2pUtilManager::zorp2p_control_task_thread, shared_from_this(), task_handle, operation,
                          callback, user_data))) {
        refuse_operation(callback, user_data);
    }
}

void Zorp2pUtilManager::zorp2p_get_tasks_info(unsigned long task_handle, int count, zorp2p_task_info_callback callback,
                                              void* user_data) {
    check_kernel_init();
    if (!post(boost::bind(&Zorp2pUtilManager::zorp2p_get_tasks_info_thread, shared_from_this(), task_handle, count,
                          callback, user_data))) {
        refuse_tasks_info(callback, user_data);
    }
}

void Zorp2pUtilManager::zorp2p_set_param(int key, const char* value) {
    check_kernel_init();
    post(boost::bind(&Zorp2pUtilManager::zorp2p_set_param_thread, shared_from_this(), key, copy_text(value)));
}

void Zorp2pUtilManager::zorp2p_set_task_param(unsigned long task_handle, int key, const char* value) {
    check_kernel_init();
    post(boost::bind(&Zorp2pUtilManager::zorp2p_set_task_param_thread, shared_from_this(), task_handle, key,
                     copy_text(value)));
}

void Zorp2pUtilManager::zorp2p_set_try_speedup(bool enable) {
    check_kernel_init();
    post(boost::bind(&Zorp2pUtilManager::zorp2p_set_try_speedup_thread, shared_from_this(), enable));
}

void Zorp2pUtilManager::zorp2p_set_speed_limit(unsigned int speed_limit) {
    check_kernel_init();
    post(boost::bind(&Zorp2pUtilManager::zorp2p_set_speed_limit_thread, shared_from_this(), speed_limit));
}

// Does not start the kernel: without a running one the answer is 0. The callback is stored before
// posting so that the job finds it, and the lock is held across both steps, so on a failed post
// the last entry is still this call's own.
void Zorp2pUtilManager::zorp2p_get_speed_limit(SpeedLimitCallback callback) {
    boost::lock_guard<boost::recursive_mutex> lock(speed_limit_mutex);
    speed_limit_callbacks.push_back(std::move(callback));
    if (!post(boost::bind(&Zorp2pUtilManager::zorp2p_get_speed_limit_thread, shared_from_this()))) {
        // No job will ever come for it: answer now rather than never.
        SpeedLimitCallback unanswered = std::move(speed_limit_callbacks.back());
        // Removed before it runs, because the callback may ask for the limit again; the recursive
        // mutex lets the same thread do so.
        speed_limit_callbacks.pop_back();
        std::move(unanswered).Run(0);
    }
}

void Zorp2pUtilManager::zorp2p_add_rapid_upload_file(const _st_RapidUpload_Info* info) {
    std::wstring text_1;
    std::wstring text_2;
    int64_t value = 0;
    if (info) {
        text_1 = copy_text(info->text_1);
        text_2 = copy_text(info->text_2);
        value = info->value;
    }
    check_kernel_init();
    post(boost::bind(&Zorp2pUtilManager::zorp2p_add_rapid_upload_file_thread, shared_from_this(), text_1, text_2,
                     value));
}

void Zorp2pUtilManager::set_p2p_param_mask(unsigned char mask) {
    p2p_param_mask = mask;
}

// Joins the numbers without separators, XORs each byte with the mask and puts the MD5 of the
// result under "rnd". With type 1, size 50 and time 1000 the text is "150501000"; a mask of 1
// turns its first byte from '1' into '0'. The time is read once, so "tm" equals the time inside
// the hashed text. The longest text has 51 characters and fits the buffer.
std::string Zorp2pUtilManager::get_p2p_param(int type, unsigned int size) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    char text[96] = {0};
    std::snprintf(text, sizeof(text), "%d%u%u%" PRId64, type, size, size, now);
    std::string masked(text);
    const unsigned char mask = p2p_param_mask;
    for (auto& byte : masked) byte = static_cast<char>(static_cast<unsigned char>(byte) ^ mask);

    boost::property_tree::ptree tree;
    tree.put("p2s_s", size);
    tree.put("total_s", size);
    tree.put("tm", now);
    tree.put("rnd", base::md5(masked));
    return base::convert_ptree_to_string(tree);
}

// The kernel is called before the mutex is taken, so a slow start does not hold up threads that
// need the lock. The outcome replaces the old flag either way, so a later failed start marks the
// kernel as not running.
void Zorp2pUtilManager::zorp2p_init_thread(std::string config) {
    // A kernel without the function counts as a failed start.
    const bool outcome = kInitEx.call_or<int>(ZORP2P_INIT_FAILED, 10, 0, config.c_str()) != ZORP2P_INIT_FAILED;
    boost::lock_guard<boost::recursive_mutex> lock(kernel_init_mutex);
    kernel_init_success = outcome;
}

void Zorp2pUtilManager::zorp2p_create_p2sp_task_thread(_st_P2P_CreateInfo_thread info,
                                                       zorp2p_create_task_callback callback, void* user_data) {
    auto create = ready_function("zorp2p_create_p2sp_task_thread: kernel is not inited", kCreateDownloadTask);
    if (!create) {
        refuse_create(callback, user_data);
        return;
    }
    // The record borrows its texts from info, this job's own copy, so its pointers are valid only
    // until this method returns.
    _st_P2P_CreateInfo record{info.text_1.c_str(), info.text_2.c_str(), info.text_3.c_str(), info.text_4.c_str(),
                              info.value,          info.flag_1,         info.flag_2};
    create(&record, callback, user_data);
}

void Zorp2pUtilManager::zorp2p_control_task_thread(unsigned long task_handle, eTaskOperation operation,
                                                   zorp2p_task_operation_callback callback, void* user_data) {
    auto control = ready_function("zorp2p_control_task_thread: kernel is not inited", kControlTask);
    if (!control) {
        refuse_operation(callback, user_data);
        return;
    }
    // From here on the answer is the kernel's to give; the callback and user_data go to it
    // unchanged.
    control(task_handle, operation, callback, user_data);
}

void Zorp2pUtilManager::zorp2p_get_tasks_info_thread(unsigned long task_handle, int count,
                                                     zorp2p_task_info_callback callback, void* user_data) {
    auto tasks_info = ready_function("zorp2p_get_tasks_info_thread: kernel is not inited", kGetDownloadTasksInfo);
    if (!tasks_info) {
        refuse_tasks_info(callback, user_data);
        return;
    }
    // The job holds one handle: the kernel must not be told there are more.
    const int held = std::clamp(count, 0, 1);
    // A count of 5 is passed as 1, and -2 as 0. The address is that of the parameter, so it is
    // valid only during this call.
    tasks_info(&task_handle, held, callback, user_data);
}

void Zorp2pUtilManager::zorp2p_set_param_thread(int key, std::string value) {
    if (!kernel_ready("zorp2p_set_param_thread: kernel is not inited", PluginSDKLog_Error)) return;
    sdk_zorp2p_set_param(key, value.c_str());
}

void Zorp2pUtilManager::zorp2p_set_task_param_thread(unsigned long task_handle, int key, std::string value) {
    if (!kernel_ready("zorp2p_set_task_param_thread: kernel is not inited", PluginSDKLog_Error)) return;
    kSetTaskParam.call(task_handle, key, value.c_str());
}

void Zorp2pUtilManager::zorp2p_set_try_speedup_thread(bool enable) {
    if (!kernel_ready("zorp2p_set_try_speedup_thread: kernel is not inited", PluginSDKLog_Warning)) return;
    kSetTrySpeedup.call(enable);
}

void Zorp2pUtilManager::zorp2p_set_speed_limit_thread(unsigned int speed_limit) {
    if (!kernel_ready("zorp2p_set_speed_limit_thread: kernel is not inited", PluginSDKLog_Warning)) return;
    char text[32] = {0};
    // Widened before printing so that large limits stay positive: 4294967295 is written as
    // "4294967295", not "-1".
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(speed_limit));
    sdk_zorp2p_set_param(ZORP2P_PARAM_SPEED_LIMIT, text);
}

void Zorp2pUtilManager::zorp2p_add_rapid_upload_file_thread(std::wstring text_1, std::wstring text_2, int64_t value) {
    if (!kernel_ready("zorp2p_add_rapid_upload_file_thread: kernel is not inited", PluginSDKLog_Warning)) return;
    _st_RapidUpload_Info record{text_1.c_str(), text_2.c_str(), value};
    kAddRapidUploadFile.call(&record);
}

// Each job answers one callback, the oldest, so requests are served in the order they came. The
// answer 0 also stands for a kernel that is not running or lacks the function. The callback runs
// with the mutex held.
void Zorp2pUtilManager::zorp2p_get_speed_limit_thread() {
    boost::lock_guard<boost::recursive_mutex> lock(speed_limit_mutex);
    if (speed_limit_callbacks.empty()) return;
    SpeedLimitCallback callback = std::move(speed_limit_callbacks.front());
    speed_limit_callbacks.erase(speed_limit_callbacks.begin());
    unsigned int limit = 0;
    if (kernel_ready("zorp2p_get_speed_limit_thread: kernel is not inited", PluginSDKLog_Warning)) {
        limit = kGetSpeedLimit.call_or<unsigned int>(0);
    }
    std::move(callback).Run(limit);
}

// Success means that the function was found and called; it returns nothing, so whether the kernel
// accepted the value is unknown. The start flag is not tested here, so the _thread methods do that
// first.
int sdk_zorp2p_set_param(int key, const char* value) {
    return kSetParamInfo.call(key, value ? value : "") ? PluginSDK_Succeed : PluginSDK_Error_Plugin_Unavailable;
}

}  // namespace com::pluginsystem::sdk
