// Start-up of the IPC core and of its IO thread.
//
// Threading: Init runs once per process before other threads use pipes
// (later calls change nothing). ScopedIPCSupport is created and destroyed on
// one thread, not on the IO thread itself; while it lives, watcher
// notifications and deferred writes run on its IO task runner. Once it is
// gone no watcher callback starts and writes are dropped; a new one may be
// created afterwards. GetIOTaskRunner is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"

namespace mojo {
namespace core {

struct Configuration {
    // Largest message a pipe accepts; a larger one is refused by the writer
    // and breaks the pipe at the reader before anything is allocated.
    size_t max_message_num_bytes = 64u * 1024 * 1024;
    // How long IncomingInvitation::Accept waits for the invitation.
    int invitation_timeout_ms = 10000;
    // Output a pipe holds for a peer that reads slowly: above the mark the
    // pipe is not WRITABLE (the bindings stop reading requests from it);
    // once the queue holds the cap, the next write finds the peer gone
    // (one that never reads) and the pipe is treated as broken.
    size_t queue_high_water_num_bytes = 1024u * 1024;
    size_t max_queued_num_bytes = 64u * 1024 * 1024;
};

void Init(const Configuration& configuration);
void Init();
Configuration GetConfiguration();

// The IO thread's runner while IPC support is up, else null.
scoped_refptr<base::SingleThreadTaskRunner> GetIOTaskRunner();

class ScopedIPCSupport {
public:
    enum class ShutdownPolicy {
        // Pending work is dropped at once.
        FAST,
        // Same as FAST on this platform; nothing waits for peers.
        CLEAN,
    };

    // The runner must belong to a thread of this platform (base::Thread or
    // SingleThreadTaskExecutor). While another ScopedIPCSupport is alive this
    // one does nothing.
    ScopedIPCSupport(scoped_refptr<base::TaskRunner> io_thread_task_runner, ShutdownPolicy shutdown_policy);
    ScopedIPCSupport(const ScopedIPCSupport&) = delete;
    ScopedIPCSupport& operator=(const ScopedIPCSupport&) = delete;
    ~ScopedIPCSupport();

private:
    bool active_ = false;
};

}  // namespace core
}  // namespace mojo
