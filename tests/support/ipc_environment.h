#pragma once

#include <memory>

#include "platform/base/thread.h"
#include "platform/base/time.h"
#include "platform/mojo/core.h"
#include "tests/support/hang_guard.h"

namespace qmd_test {

// The hang guard as the platform's time.
constexpr base::TimeDelta kHangGuardDelta = base::Seconds(kHangGuard.count());

// Mojo and its IO thread with IPC support, as the SDK library and the host
// run them. One per test, benchmark run or child program.
class IpcEnvironment {
public:
    IpcEnvironment();
    ~IpcEnvironment();
    IpcEnvironment(const IpcEnvironment&) = delete;
    IpcEnvironment& operator=(const IpcEnvironment&) = delete;

    // Whether the IO thread started.
    bool started() const { return started_; }
    scoped_refptr<base::SingleThreadTaskRunner> io_runner() const { return io_thread_.task_runner(); }
    // Ends the IPC support (the IO thread runs on) and starts it again.
    void stop_ipc();
    void restart_ipc();

private:
    base::Thread io_thread_{"test_ipc"};
    bool started_ = false;
    std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_;
};

}  // namespace qmd_test
