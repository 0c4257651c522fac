#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "platform/base/callback.h"
#include "sdk/zorp2p_kernel_define.h"

namespace com::pluginsystem::sdk {

template <typename Fn>
struct LibraryFunction;

// The host's way into the P2P kernel library (library id 1000). The two
// synchronous calls run on the caller's thread; every other call is a job
// on the logic loop, so the kernel sees them one at a time, in call order.
class Zorp2pUtilManager : private boost::noncopyable, public boost::enable_shared_from_this<Zorp2pUtilManager> {
public:
    // Owned copy of a task-creation record that travels with its job.
    struct _st_P2P_CreateInfo_thread {
        std::string text_1;
        std::string text_2;
        std::string text_3;
        std::string text_4;
        uint64_t value = 0;
        bool flag_1 = false;
        bool flag_2 = false;
    };

    using SpeedLimitCallback = ::base::OnceCallback<void(unsigned int)>;

    // Error code with which a request the kernel will never answer is
    // answered instead (the mojom Api_Error_Not_Running).
    static constexpr int32_t kNotRunningError = -4;
    // Default byte mask of get_p2p_param's integrity digest.
    static constexpr unsigned char kDefaultP2pParamMask = 0x5A;

    Zorp2pUtilManager();
    ~Zorp2pUtilManager();

    int initialize(const std::string& app_cache_path);
    void uninitialize();

    void set_kernel_init_success(bool success);
    void check_kernel_init();

    void zorp2p_init(std::string config);
    int zorp2p_unit();
    // Never null; empty when the kernel cannot answer.
    const char* zorp2p_get_sdk_version();

    // These three always end in one call of `callback`: from the kernel, or
    // with kNotRunningError when the job is refused or cannot run.
    void zorp2p_create_p2sp_task(const _st_P2P_CreateInfo* info, zorp2p_create_task_callback callback, void* user_data);
    void zorp2p_control_task(unsigned long task_handle, eTaskOperation operation,
                             zorp2p_task_operation_callback callback, void* user_data);
    void zorp2p_get_tasks_info(unsigned long task_handle, int count, zorp2p_task_info_callback callback,
                               void* user_data);

    void zorp2p_set_param(int key, const char* value);
    void zorp2p_set_task_param(unsigned long task_handle, int key, const char* value);
    void zorp2p_set_try_speedup(bool enable);
    void zorp2p_set_speed_limit(unsigned int speed_limit);
    void zorp2p_get_speed_limit(SpeedLimitCallback callback);
    void zorp2p_add_rapid_upload_file(const _st_RapidUpload_Info* info);

    std::string get_p2p_param(int type, unsigned int size);
    void set_p2p_param_mask(unsigned char mask);

    // The jobs, run on the logic loop.
    void zorp2p_init_thread(std::string config);
    void zorp2p_create_p2sp_task_thread(_st_P2P_CreateInfo_thread info, zorp2p_create_task_callback callback,
                                        void* user_data);
    void zorp2p_control_task_thread(unsigned long task_handle, eTaskOperation operation,
                                    zorp2p_task_operation_callback callback, void* user_data);
    void zorp2p_get_tasks_info_thread(unsigned long task_handle, int count, zorp2p_task_info_callback callback,
                                      void* user_data);
    void zorp2p_set_param_thread(int key, std::string value);
    void zorp2p_set_task_param_thread(unsigned long task_handle, int key, std::string value);
    void zorp2p_set_try_speedup_thread(bool enable);
    void zorp2p_set_speed_limit_thread(unsigned int speed_limit);
    void zorp2p_add_rapid_upload_file_thread(std::wstring text_1, std::wstring text_2, int64_t value);
    void zorp2p_get_speed_limit_thread();

private:
    template <class Job>
    bool post(Job job);
    // Whether a job may call the kernel; a refusal writes `refusal` at `level`.
    bool kernel_ready(const char* refusal, int level);
    // The kernel's `function` when the kernel is ready and exports it.
    template <class Fn>
    Fn ready_function(const char* refusal, const LibraryFunction<Fn>& function);

    boost::recursive_mutex kernel_init_mutex;
    // Written under kernel_init_mutex; read once without it by every job.
    std::atomic<bool> kernel_init_success{false};
    std::string app_cache_path;
    boost::recursive_mutex speed_limit_mutex;
    std::vector<SpeedLimitCallback> speed_limit_callbacks;
    std::atomic<unsigned char> p2p_param_mask{kDefaultP2pParamMask};
};

// Calls the kernel's "SetParamInfo"; no initialisation check.
int sdk_zorp2p_set_param(int key, const char* value);

}  // namespace com::pluginsystem::sdk

namespace com::pluginsystem::base {

// The P2P adapter of the process's application object, empty when there is
// none. Each deliverable's application object defines it; the adapter
// carries a weak fallback that returns empty.
boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager();

}  // namespace com::pluginsystem::base
