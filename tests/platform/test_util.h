// Helpers for the platform tests: an IO thread with IPC support, and reads
// that wait (with a hang guard) on the calling thread's run loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/base/thread.h"
#include "platform/mojo/core.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace qmd_test {

// Generous: only there so that a broken build fails instead of hanging.
constexpr base::TimeDelta kHangGuard = base::TimeDelta::FromSeconds(20);

class IpcEnvironment {
public:
    IpcEnvironment() : io_thread_("test_ipc") {
        mojo::core::Init();
        io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0));
        ipc_ = std::make_unique<mojo::core::ScopedIPCSupport>(io_thread_.task_runner(),
                                                              mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
    }
    ~IpcEnvironment() {
        ipc_.reset();
        io_thread_.Stop();
    }
    scoped_refptr<base::SingleThreadTaskRunner> io_runner() { return io_thread_.task_runner(); }
    void StopIpc() { ipc_.reset(); }
    void RestartIpc() {
        ipc_ = std::make_unique<mojo::core::ScopedIPCSupport>(io_thread_.task_runner(),
                                                              mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
    }

private:
    base::SingleThreadTaskExecutor main_executor_;
    base::Thread io_thread_;
    std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_;
};

// Waits until the pipe has a message or its peer is gone, then reads once.
inline MojoResult ReadBlocking(mojo::MessagePipeHandle pipe, std::vector<uint8_t>* payload,
                               std::vector<mojo::ScopedHandle>* handles) {
    for (;;) {
        MojoResult rv = mojo::ReadMessageRaw(pipe, payload, handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (rv != MOJO_RESULT_SHOULD_WAIT) return rv;
        base::RunLoop loop;
        mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::MANUAL);
        bool fired = false;
        watcher.Watch(pipe, MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                      base::BindRepeating(
                          [](bool* fired, base::RunLoop* loop, MojoResult) {
                              *fired = true;
                              loop->Quit();
                          },
                          &fired, &loop));
        watcher.ArmOrNotify();
        base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(), kHangGuard);
        loop.Run();
        if (!fired) return MOJO_RESULT_DEADLINE_EXCEEDED;
    }
}

inline MojoResult WriteText(mojo::MessagePipeHandle pipe, const std::string& text,
                            std::vector<MojoHandle> handles = {}) {
    return mojo::WriteMessageRaw(pipe, text.data(), text.size(), handles.data(), handles.size(),
                                 MOJO_WRITE_MESSAGE_FLAG_NONE);
}

inline std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace qmd_test
