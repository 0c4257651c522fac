// The bootstrap channel between a parent and the child it launches: a Unix
// socket pair; the child's end is inherited and named on its command line.
//
// Threading: the objects here are plain owners of descriptors and are not
// synchronised; use each from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/process.h"
#include "platform/base/scoped_fd.h"

namespace mojo {

class PlatformHandle {
public:
    PlatformHandle() = default;
    explicit PlatformHandle(base::ScopedFD fd) : fd_(std::move(fd)) {}
    PlatformHandle(PlatformHandle&&) noexcept = default;
    PlatformHandle& operator=(PlatformHandle&&) noexcept = default;

    bool is_valid() const { return fd_.is_valid(); }
    bool is_fd() const { return fd_.is_valid(); }
    const base::ScopedFD& GetFD() const { return fd_; }
    base::ScopedFD TakeFD() { return std::move(fd_); }
    int ReleaseFD() { return fd_.release(); }
    void reset() { fd_.reset(); }

private:
    base::ScopedFD fd_;
};

class PlatformChannelEndpoint {
public:
    PlatformChannelEndpoint() = default;
    explicit PlatformChannelEndpoint(PlatformHandle handle) : handle_(std::move(handle)) {}
    PlatformChannelEndpoint(PlatformChannelEndpoint&&) noexcept = default;
    PlatformChannelEndpoint& operator=(PlatformChannelEndpoint&&) noexcept = default;

    bool is_valid() const { return handle_.is_valid(); }
    void reset() { handle_.reset(); }
    const PlatformHandle& platform_handle() const { return handle_; }
    PlatformHandle TakePlatformHandle() { return std::move(handle_); }

private:
    PlatformHandle handle_;
};

class PlatformChannel {
public:
    static const char kHandleSwitch[];  // "mojo-platform-channel-handle"

    using HandlePassingInfo = base::LaunchOptions::FileHandleMappingVector;

    // Both endpoints are invalid when no socket could be made.
    PlatformChannel();
    PlatformChannel(PlatformChannel&&) noexcept;
    PlatformChannel& operator=(PlatformChannel&&) noexcept;
    ~PlatformChannel();

    const PlatformChannelEndpoint& local_endpoint() const { return local_endpoint_; }
    const PlatformChannelEndpoint& remote_endpoint() const { return remote_endpoint_; }
    PlatformChannelEndpoint TakeLocalEndpoint() { return std::move(local_endpoint_); }
    PlatformChannelEndpoint TakeRemoteEndpoint() { return std::move(remote_endpoint_); }

    // Maps the remote endpoint into the child under its own number and names
    // it on the command line as --mojo-platform-channel-handle=N.
    void PrepareToPassRemoteEndpoint(HandlePassingInfo* info, std::string* value);
    void PrepareToPassRemoteEndpoint(HandlePassingInfo* info, base::CommandLine* command_line);
    void PrepareToPassRemoteEndpoint(base::LaunchOptions* options, base::CommandLine* command_line);
    // Closes this process's copy of the remote endpoint once the child has it.
    void RemoteProcessLaunchAttempted();

    // Child side. Invalid unless the value is a descriptor number of an open
    // Unix socket whose peer runs under this process's uid; the descriptor is
    // made close-on-exec.
    static PlatformChannelEndpoint RecoverPassedEndpointFromString(std::string_view value);
    static PlatformChannelEndpoint RecoverPassedEndpointFromCommandLine(const base::CommandLine& command_line);

private:
    PlatformChannelEndpoint local_endpoint_;
    PlatformChannelEndpoint remote_endpoint_;
};

}  // namespace mojo
