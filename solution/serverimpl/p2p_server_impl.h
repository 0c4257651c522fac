#pragma once

#include <cstdint>
#include <string>

#include "mojom/plugin.mojom.h"
#include "sdk/zorp2p_kernel_define.h"
#include "solution/serverimpl/p2p_pending_replies.h"
#include "solution/serverimpl/plugin_server_impl.h"
#include "solution/serverimpl/task_pipe_receiver.h"

namespace com::pluginsystem::plugin {

// The host's p2pServer (plugin id 1000). Kernel work that finishes later is
// answered from the kernel's own threads through the process-wide table of
// waiting replies (P2pPendingReplies), keyed by a host cookie that travels
// as the user data.
// Every reply callback runs exactly once: when the kernel cannot answer,
// the request is answered Api_Error_Not_Running.
class P2pServerImpl : public PluginServerImpl, public mojom::p2pServer {
public:
    explicit P2pServerImpl(mojo::ScopedHandleBase<mojo::MessagePipeHandle> task_pipe);
    ~P2pServerImpl() override;

    int initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) override;
    void uninitialize() override;

    void set_kernel_init_success(bool success) override;
    void zorp2p_init(const std::string& config) override;
    void zorp2p_set_param(int32_t key, const std::string& value) override;
    void zorp2p_set_task_param(int64_t task_handle, int32_t key, const std::string& value) override;
    void zorp2p_set_try_speedup(bool enable) override;
    void zorp2p_set_speed_limit(uint32_t speed_limit) override;
    void zorp2p_create_p2sp_task(mojom::CreateInfoPtr info, int64_t cookie,
                                 zorp2p_create_p2sp_taskCallback callback) override;
    void zorp2p_control_task(int64_t task_handle, mojom::TaskOpertionEnum operation, int64_t cookie,
                             zorp2p_control_taskCallback callback) override;
    void zorp2p_get_tasks_info(int64_t task_handle, int32_t count, int64_t cookie,
                               zorp2p_get_tasks_infoCallback callback) override;
    void zorp2p_unit(zorp2p_unitCallback callback) override;
    void zorp2p_get_sdk_version(zorp2p_get_sdk_versionCallback callback) override;
    void zorp2p_get_speed_limit(zorp2p_get_speed_limitCallback callback) override;
    void zorp2p_add_rapid_upload_file(mojom::RapidUploadInfoPtr info) override;

    // This server's next host cookie, counted under the table's lock.
    int64_t get_cookie();
    // The task pipe is lost: the host ends.
    void on_disconnect_error(boost::shared_ptr<P2pServerImpl> self);

    static void on_callback_p2p_crate_task(zorp2p_create_p2sp_taskCallback callback, const _AsyncResult* result,
                                           unsigned long task_handle, int64_t cookie);
    static void on_callback_p2p_task_operation(zorp2p_control_taskCallback callback, const _AsyncResult* result,
                                               int64_t cookie);
    static void on_callback_p2p_get_taskinfo(zorp2p_get_tasks_infoCallback callback, const _AsyncResult* result,
                                             const _st_TaskInfo* infos, int count, int64_t cookie);

    // The kernel's callbacks.
    static void callback_p2p_crate_task(const _AsyncResult* result, unsigned long task_handle);
    static void callback_p2p_task_operation(const _AsyncResult* result);
    static void callback_p2p_get_taskinfo(const _AsyncResult* result, const _st_TaskInfo* infos, int count);

    // A kernel error code as the closed mojom enum; others become
    // Api_Error_UnKnown (the raw value is logged).
    static mojom::ErrorCodeEnum to_error_code(int32_t kernel_code);

private:
    // Stores the reply under a new host cookie and returns it.
    int64_t register_pending(P2pCallbackEntry entry);
    // Answers this server's waiting replies Api_Error_Not_Running.
    void answer_waiting_not_running();

    TaskPipeReceiver<mojom::p2pServer> receiver_;
    mojo::ScopedMessagePipeHandle task_pipe_;
    int64_t cookie_counter_ = 0;
};

}  // namespace com::pluginsystem::plugin
