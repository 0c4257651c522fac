// The client-side host of the P2P kernel (plugin id 1000): every P2pManager
// call goes to the host program's p2pServer over the task pipe; replies and
// the client's callbacks arrive on "plugin_host_ipc", but for a query's own
// reply, which its waiting thread reads and runs.
//
// What waits for replies is process-wide (one P2P host at a time): the
// pending requests, keyed by a cookie that never restarts and tagged with
// the host that made them, and the three query replies.
#pragma once

#include <cstdint>
#include <string>

#include "mojom/plugin.mojom.h"
#include "plugin_system/p2p_manager.h"
#include "solution/hostimpl/task_pipe_host.h"

namespace com::pluginsystem::plugin {

class P2pPluginHost : public TaskPipeHost<P2pManager, mojom::p2pServer> {
public:
    P2pPluginHost();
    ~P2pPluginHost() override;

    // P2pManager
    void set_kernel_init_success(bool success) override;
    void zorp2p_init(const std::string& config) override;
    void zorp2p_create_p2sp_task(const _st_P2P_CreateInfo* info, P2pCreateTaskCallback callback,
                                 void* user_data) override;
    void zorp2p_control_task(uint64_t task_handle, int operation, P2pControlTaskCallback callback,
                             void* user_data) override;
    void zorp2p_get_tasks_info(const uint64_t* task_handles, int count, P2pTasksInfoCallback callback,
                               void* user_data) override;
    void zorp2p_set_param(int key, const char* value) override;
    void zorp2p_set_task_param(uint64_t task_handle, int key, const char* value) override;
    void zorp2p_set_try_speedup(bool enable) override;
    void zorp2p_set_speed_limit(uint32_t limit) override;
    void zorp2p_add_rapid_upload_file(const _st_RapidUpload_Info* info) override;
    int zorp2p_unit() override;
    const char* zorp2p_get_sdk_version() override;
    uint32_t zorp2p_get_speed_limit() override;

    // PluginHost
    int create_local_server(mojo::OutgoingInvitation invitation) override;
    void launch_process(const std::string& path, const ::base::CommandLine& command_line,
                        const ::base::LaunchOptions& options) override;

    // What a query returns when no answer came.
    static constexpr int kUnitNoAnswer = 1000;

private:
    void on_task_pipe_bound(bool attach_service) override;
    void on_task_pipe_lost() override;
    void release_task_pipe() override;
    // What a pipe that is gone leaves: its requests answered as not
    // running, the speed limit free to be asked again.
    void settle_lost_pipe();
    // Common gate of the locked operations: connected with a process.
    bool check_serving(int line);

    // Which pending requests are this host's.
    const uint64_t serial_;
    // The text the last version query returned.
    std::string version_text_;
};

}  // namespace com::pluginsystem::plugin
