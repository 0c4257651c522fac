/*
 * Makes a connected pair of Unix sockets for a parent and the child it launches, and turns the
 * child's inherited descriptor back into an owned endpoint. The parent builds the pair, records
 * the remote descriptor for the launch, launches, then drops its own copy. The child parses the
 * number, checks the descriptor and takes ownership of it. Failures show up as invalid endpoints,
 * not as error codes.
 */
#include "platform/mojo/platform_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace mojo {

const char PlatformChannel::kHandleSwitch[] = "mojo-platform-channel-handle";

PlatformChannel::PlatformChannel() {
    int fds[2];
    // Close-on-exec keeps both ends out of unrelated children. On failure both endpoints stay
    // invalid.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    local_endpoint_ = PlatformChannelEndpoint(PlatformHandle(base::ScopedFD(fds[0])));
    remote_endpoint_ = PlatformChannelEndpoint(PlatformHandle(base::ScopedFD(fds[1])));
}

PlatformChannel::PlatformChannel(PlatformChannel&&) noexcept = default;
PlatformChannel& PlatformChannel::operator=(PlatformChannel&&) noexcept = default;
PlatformChannel::~PlatformChannel() = default;

void PlatformChannel::PrepareToPassRemoteEndpoint(HandlePassingInfo* info, std::string* value) {
    if (!info || !value || !remote_endpoint_.is_valid()) return;
    int fd = remote_endpoint_.platform_handle().GetFD().get();
    // Source and target are the same number, so the text matches what the child sees: descriptor 7
    // gives the pair (7, 7) and "7". Ownership stays with remote_endpoint_, which must live until
    // the launch.
    info->emplace_back(fd, fd);
    *value = std::to_string(fd);
}

void PlatformChannel::PrepareToPassRemoteEndpoint(HandlePassingInfo* info, base::CommandLine* command_line) {
    std::string value;
    PrepareToPassRemoteEndpoint(info, &value);
    if (command_line && !value.empty()) command_line->AppendSwitchASCII(kHandleSwitch, value);
}

void PlatformChannel::PrepareToPassRemoteEndpoint(base::LaunchOptions* options, base::CommandLine* command_line) {
    if (!options) return;
    PrepareToPassRemoteEndpoint(&options->fds_to_remap, command_line);
}

void PlatformChannel::RemoteProcessLaunchAttempted() {
    // While this copy stays open, the local end cannot see the child's end close.
    remote_endpoint_.reset();
}

namespace {

// The inherited channel must be a Unix socket whose peer runs as our uid.
bool IsTrustedChannel(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
    ucred cred{};
    len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.pid > 0 && cred.uid == geteuid();
}

}  // namespace

PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromString(std::string_view value) {
    // Nine digits give at most 999999999, which fits an int, so the loop cannot overflow. "12"
    // goes 0, 1, 12.
    if (value.empty() || value.size() > 9) return {};
    int fd = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9') return {};
        fd = fd * 10 + (ch - '0');
    }
    if (fcntl(fd, F_GETFD) < 0) return {};
    // Not ours to close when it is not a channel: leave it alone.
    if (!IsTrustedChannel(fd)) return {};
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return PlatformChannelEndpoint(PlatformHandle(base::ScopedFD(fd)));
}

PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromCommandLine(const base::CommandLine& command_line) {
    if (!command_line.HasSwitch(kHandleSwitch)) return {};
    return RecoverPassedEndpointFromString(command_line.GetSwitchValueASCII(kHandleSwitch));
}

}  // namespace mojo
