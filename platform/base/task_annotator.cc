/*
 * Each scope saves the thread's previous label and restores it when destroyed, so nested scopes
 * must end in reverse order.
 */
#include "platform/base/task_annotator.h"

namespace base {

namespace {
thread_local uint32_t g_ipc_hash = 0;
}

TaskAnnotator::ScopedSetIpcHash::ScopedSetIpcHash(uint32_t ipc_hash) : previous_(g_ipc_hash) {
    g_ipc_hash = ipc_hash;
}

TaskAnnotator::ScopedSetIpcHash::~ScopedSetIpcHash() {
    g_ipc_hash = previous_;
}

uint32_t TaskAnnotator::CurrentIpcHash() {
    return g_ipc_hash;
}

}  // namespace base
