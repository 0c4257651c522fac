// Process-wide IPC core: the handle table and the IO session (one epoll set
// served by the IO thread's loop while a ScopedIPCSupport lives).
//
// Threading: all functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/callback.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"
#include "platform/mojo/core.h"
#include "platform/mojo/system.h"

namespace mojo {
namespace core {

class Endpoint;

// Handle table. Values count up from 1 and are never reused.
MojoHandle AddHandle(std::shared_ptr<Endpoint> endpoint);
std::shared_ptr<Endpoint> GetHandle(MojoHandle handle);
std::shared_ptr<Endpoint> TakeHandle(MojoHandle handle);
// Takes every handle of the list, or none (MOJO_RESULT_INVALID_ARGUMENT for
// an unknown or repeated one or for `except`, MOJO_RESULT_BUSY for one that
// cannot travel now).
MojoResult TakeHandlesForTransfer(const MojoHandle* handles, size_t num_handles, MojoHandle except,
                                  std::vector<std::shared_ptr<Endpoint>>* out);
// Wraps descriptors received in a message as new handles.
MojoHandle AddReceivedDescriptor(base::ScopedFD fd);

// IO session. 0 when none is running.
uint64_t CurrentSession();
scoped_refptr<base::SingleThreadTaskRunner> SessionRunner();
// Registers or updates the endpoint's interest in the current session
// (edge-triggered input always, output while something waits to be sent).
// False without a session.
bool SessionWatch(const std::shared_ptr<Endpoint>& endpoint, int fd, bool add, bool want_output, uint64_t session);
void SessionUnwatch(uint64_t endpoint_id, int fd, uint64_t session);
// Keeps a closed endpoint until its queued output is sent.
void SessionLinger(const std::shared_ptr<Endpoint>& endpoint);
void SessionEndLinger(uint64_t endpoint_id);

}  // namespace core
}  // namespace mojo
