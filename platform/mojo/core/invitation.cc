/*
 * Carries named message pipes to another process in one message over a channel socket. The sending
 * class collects pipe handles in a map by name; Send writes the names into a body, turns the
 * handles into descriptors and passes both to a single sendmsg. Accept waits for that message,
 * checks it and rebuilds the same kind of map, from which pipes are extracted by name. Names and
 * descriptors are matched only by position, so both must follow the map's order. A handle left in
 * either map is closed on destruction or when the object is assigned over.
 */
#include "platform/mojo/invitation.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/time.h"
#include "platform/mojo/core.h"
#include "platform/mojo/core/core_state.h"
#include "platform/mojo/core/descriptor_passing.h"
#include "platform/mojo/core/endpoint.h"

namespace mojo {

namespace {

// Wire form: magic, count, then per pipe a 4-byte name length and the name;
// the pipes' descriptors ride as SCM_RIGHTS in the same order.
constexpr char kMagic[8] = {'Q', 'M', 'D', 'I', 'N', 'V', '0', '1'};
constexpr size_t kMaxPipes = core::kMaxHandlesPerMessage;
constexpr size_t kMaxNameBytes = 256;
// With 64 pipes this is 8 + 4 + 64 * (4 + 256) = 16652 bytes. AttachMessagePipe enforces both
// limits, so what Send builds always fits the receiver's buffer.
constexpr size_t kMaxInvitationBytes = sizeof(kMagic) + 4 + kMaxPipes * (4 + kMaxNameBytes);

void PutU32(std::string* out, uint32_t v) {
    out->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// On failure neither p nor *v changes. The copy is needed because names of any length leave p
// unaligned.
bool GetU32(const char*& p, const char* end, uint32_t* v) {
    if (end - p < 4) return false;
    std::memcpy(v, p, 4);
    p += 4;
    return true;
}

void ClosePipes(std::map<std::string, MojoHandle, std::less<>>* pipes) {
    for (auto& entry : *pipes) MojoClose(entry.second);
    pipes->clear();
}

}  // namespace

OutgoingInvitation::OutgoingInvitation() = default;
OutgoingInvitation::OutgoingInvitation(OutgoingInvitation&& o) noexcept : pipes_(std::move(o.pipes_)) {
    // A moved-from map may legally still hold entries; both destructors would then close the same
    // handles.
    o.pipes_.clear();
}
OutgoingInvitation& OutgoingInvitation::operator=(OutgoingInvitation&& o) noexcept {
    if (this != &o) {
        ClosePipes(&pipes_);
        pipes_ = std::move(o.pipes_);
        o.pipes_.clear();
    }
    return *this;
}
OutgoingInvitation::~OutgoingInvitation() {
    ClosePipes(&pipes_);
}

ScopedMessagePipeHandle OutgoingInvitation::AttachMessagePipe(std::string_view name) {
    // Accept applies the same limits and drops the whole invitation over one bad name, so such
    // names are turned away here with an empty handle.
    if (name.empty() || name.size() > kMaxNameBytes || pipes_.size() >= kMaxPipes) return {};
    if (pipes_.find(name) != pipes_.end()) return {};
    MojoHandle local = MOJO_HANDLE_INVALID;
    MojoHandle remote = MOJO_HANDLE_INVALID;
    if (MojoCreateMessagePipe(nullptr, &local, &remote) != MOJO_RESULT_OK) return {};
    pipes_.emplace(std::string(name), remote);
    return ScopedMessagePipeHandle(MessagePipeHandle(local));
}

ScopedMessagePipeHandle OutgoingInvitation::ExtractMessagePipe(std::string_view name) {
    auto it = pipes_.find(name);
    if (it == pipes_.end()) return {};
    MojoHandle h = it->second;
    // Ownership moves to the caller: an entry left behind would be closed by the destructor as
    // well.
    pipes_.erase(it);
    return ScopedMessagePipeHandle(MessagePipeHandle(h));
}

void OutgoingInvitation::Send(OutgoingInvitation invitation, base::ProcessHandle,
                              PlatformChannelEndpoint channel_endpoint, const ProcessErrorCallback& error_callback) {
    auto fail = [&](const std::string& why) {
        if (error_callback) error_callback.Run(why);
    };
    if (!channel_endpoint.is_valid()) {
        fail("invalid channel endpoint");
        return;
    }
    // One pipe named "net" gives 8 + 4 + 4 + 3 = 19 bytes.
    std::string body(kMagic, sizeof(kMagic));
    PutU32(&body, static_cast<uint32_t>(invitation.pipes_.size()));
    std::vector<MojoHandle> handles;
    for (auto& entry : invitation.pipes_) {
        PutU32(&body, static_cast<uint32_t>(entry.first.size()));
        body += entry.first;
        handles.push_back(entry.second);
    }
    std::vector<std::shared_ptr<core::Endpoint>> endpoints;
    if (core::TakeHandlesForTransfer(handles.data(), handles.size(), MOJO_HANDLE_INVALID, &endpoints) !=
        MOJO_RESULT_OK) {
        fail("attached pipe cannot be sent");
        return;  // the invitation's destructor closes what it still holds
    }
    // The handles have been taken over by the endpoints, so the destructor must not close them
    // again.
    invitation.pipes_.clear();
    std::vector<base::ScopedFD> fds;
    for (auto& e : endpoints) fds.push_back(e->DetachForTransfer());

    iovec iov{const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[core::DescriptorControlSize(kMaxPipes)];
    core::AttachDescriptors(&msg, control, fds);
    int fd = channel_endpoint.platform_handle().GetFD().get();
    ssize_t n;
    do {
        // A full socket fails with EAGAIN instead of blocking, and a closed peer with EPIPE
        // instead of raising SIGPIPE. Only an interrupted call is retried; other errors go to the
        // callback.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(std::string("invitation not delivered: ") + std::strerror(errno));
    // The descriptors now live in the channel (or are closed with fds).
}

IncomingInvitation::IncomingInvitation() = default;
IncomingInvitation::IncomingInvitation(IncomingInvitation&& o) noexcept
    : valid_(o.valid_), pipes_(std::move(o.pipes_)) {
    o.valid_ = false;
    o.pipes_.clear();
}
IncomingInvitation& IncomingInvitation::operator=(IncomingInvitation&& o) noexcept {
    if (this != &o) {
        ClosePipes(&pipes_);
        valid_ = o.valid_;
        pipes_ = std::move(o.pipes_);
        o.valid_ = false;
        o.pipes_.clear();
    }
    return *this;
}
IncomingInvitation::~IncomingInvitation() {
    ClosePipes(&pipes_);
}

// Takes over the channel, which is closed on return once its descriptor is taken. The result is
// filled in only at the very end, so a failure never exposes some of the pipes.
IncomingInvitation IncomingInvitation::Accept(PlatformChannelEndpoint channel_endpoint, MojoAcceptInvitationFlags) {
    IncomingInvitation result;
    if (!channel_endpoint.is_valid()) return result;
    base::ScopedFD channel = channel_endpoint.TakePlatformHandle().TakeFD();
    const int timeout_ms = core::GetConfiguration().invitation_timeout_ms;
    base::TimeTicks deadline = base::TimeTicks::Now() + base::TimeDelta::FromMilliseconds(timeout_ms);
    for (;;) {
        int64_t left = (deadline - base::TimeTicks::Now()).InMilliseconds();
        // A negative timeout would make poll wait for ever, while 0 still looks once. As the
        // deadline is fixed, a 1000 ms wait interrupted after 300 ms resumes with about 700.
        if (left < 0) return result;
        pollfd p{channel.get(), POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return result;  // timed out or failed
        break;
    }
    // Left unfilled: clearing all of it would fault in pages that a short
    // invitation never reaches.
    std::unique_ptr<char[]> body(new char[kMaxInvitationBytes]);
    iovec iov{body.get(), kMaxInvitationBytes};
    alignas(cmsghdr) char control[core::DescriptorControlSize(kMaxPipes)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(channel.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    std::vector<base::ScopedFD> fds;
    // Owned at once: an empty datagram can carry descriptors too.
    if (n >= 0) core::TakeDescriptors(&msg, &fds);
    // The signed cast lets n = -1 fail here, and the length test comes first so that memcmp reads
    // only received bytes. A truncated body or descriptor list is refused whole.
    if (n < static_cast<ssize_t>(sizeof(kMagic) + 4) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        std::memcmp(body.get(), kMagic, sizeof(kMagic)) != 0) {
        return result;
    }
    const char* p = body.get() + sizeof(kMagic);
    const char* end = body.get() + n;
    uint32_t count = 0;
    // Equal counts keep fds[i] in range below.
    if (!GetU32(p, end, &count) || count != fds.size()) return result;
    std::map<std::string, MojoHandle, std::less<>> pipes;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (!GetU32(p, end, &len) || len == 0 || len > kMaxNameBytes || end - p < static_cast<ptrdiff_t>(len)) {
            // The map holds plain handles, so they need closing by hand; descriptors not yet
            // converted are closed by fds.
            ClosePipes(&pipes);
            return result;
        }
        std::string name(p, len);
        p += len;
        int type = 0;
        socklen_t type_len = sizeof(type);
        // A repeated name is caught before conversion, because emplace would ignore it and leak
        // the new handle.
        if (getsockopt(fds[i].get(), SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET ||
            pipes.count(name)) {
            ClosePipes(&pipes);
            return result;
        }
        pipes.emplace(std::move(name), core::AddReceivedDescriptor(std::move(fds[i])));
    }
    result.valid_ = true;
    result.pipes_ = std::move(pipes);
    return result;
}

ScopedMessagePipeHandle IncomingInvitation::ExtractMessagePipe(std::string_view name) {
    auto it = pipes_.find(name);
    if (it == pipes_.end()) return {};
    MojoHandle h = it->second;
    pipes_.erase(it);
    return ScopedMessagePipeHandle(MessagePipeHandle(h));
}

}  // namespace mojo
