/*
 * Runs Mojo's IPC support on a dedicated IO thread; if that thread does not start, no support is
 * created.
 */
#include "tests/support/ipc_environment.h"

namespace qmd_test {

IpcEnvironment::IpcEnvironment() {
    mojo::core::Init();
    started_ = io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0));
    if (started_) restart_ipc();
}

IpcEnvironment::~IpcEnvironment() {
    // The support uses the IO thread's task runner, so it goes first.
    stop_ipc();
    io_thread_.Stop();
}

void IpcEnvironment::stop_ipc() {
    ipc_.reset();
}

void IpcEnvironment::restart_ipc() {
    ipc_ = std::make_unique<mojo::core::ScopedIPCSupport>(io_thread_.task_runner(),
                                                          mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
}

}  // namespace qmd_test
