// C++17, built with the same C++ standard library as libqmd (libstdc++).
//
// The P2P download service (plugin type 1000) as the client sees it:
//
//   #include "plugin_system/p2p_manager.h"
//   #include "plugin_system/plugin_system.h"
//   using com::pluginsystem::base::service_from_packet;
//   using com::pluginsystem::plugin::P2pManager;
//
//   uint64_t address = 0;
//   if (plugin_sdk_get_plugin_service(1000, &address) == 0)
//       if (P2pManager* p2p = service_from_packet<P2pManager>(address)) p2p->zorp2p_init("");
//
// The records and callback types are the P2P kernel's own. Replies and
// callbacks arrive on the SDK's IPC thread; the three queries block the
// calling thread for at most one second and must not be called from a
// callback. The pointer stays valid until plugin_sdk_uninit; once its host
// was lost, the object refuses every call (a new request gives a new one).
#pragma once

#include <cstdint>
#include <string>

#include "base/packet.h"
#include "sdk/zorp2p_kernel_define.h"

namespace com::pluginsystem::plugin {

using P2pCreateTaskCallback = zorp2p_create_task_callback;
using P2pControlTaskCallback = zorp2p_task_operation_callback;
using P2pTasksInfoCallback = zorp2p_task_info_callback;

class P2pManager {
public:
    virtual ~P2pManager() {}

    virtual void set_kernel_init_success(bool success) = 0;
    virtual void zorp2p_init(const std::string& config) = 0;
    // The callback runs once, with the result and the new task's handle.
    virtual void zorp2p_create_p2sp_task(const _st_P2P_CreateInfo* info, P2pCreateTaskCallback callback,
                                         void* user_data) = 0;
    // `operation`: 0 start, 1 pause, 2 delete, 3 delete with files.
    virtual void zorp2p_control_task(uint64_t task_handle, int operation, P2pControlTaskCallback callback,
                                     void* user_data) = 0;
    // Only the first handle travels; the kernel answers `count` records
    // starting there. The records live during the callback only.
    virtual void zorp2p_get_tasks_info(const uint64_t* task_handles, int count, P2pTasksInfoCallback callback,
                                       void* user_data) = 0;
    virtual void zorp2p_set_param(int key, const char* value) = 0;
    virtual void zorp2p_set_task_param(uint64_t task_handle, int key, const char* value) = 0;
    virtual void zorp2p_set_try_speedup(bool enable) = 0;
    virtual void zorp2p_set_speed_limit(uint32_t limit) = 0;
    virtual void zorp2p_add_rapid_upload_file(const _st_RapidUpload_Info* info) = 0;
    // 1000 when no answer came.
    virtual int zorp2p_unit() = 0;
    // Valid until the next call on this object.
    virtual const char* zorp2p_get_sdk_version() = 0;
    virtual uint32_t zorp2p_get_speed_limit() = 0;
};

}  // namespace com::pluginsystem::plugin
