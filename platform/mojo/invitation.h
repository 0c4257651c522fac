// Invitations: named message pipes handed to a launched child over its
// platform channel (and nothing else: no named or abstract socket).
//
// Threading: an invitation object is used from one thread at a time. Send
// does not block on the child; Accept blocks the calling thread until the
// invitation arrives or the configured timeout passes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/callback.h"
#include "platform/base/process.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/system.h"

typedef uint32_t MojoAcceptInvitationFlags;
#define MOJO_ACCEPT_INVITATION_FLAG_NONE ((MojoAcceptInvitationFlags)0)

namespace mojo {

class OutgoingInvitation {
public:
    using ProcessErrorCallback = base::RepeatingCallback<void(const std::string& error)>;

    OutgoingInvitation();
    OutgoingInvitation(OutgoingInvitation&&) noexcept;
    OutgoingInvitation& operator=(OutgoingInvitation&&) noexcept;
    // Pipes still attached are closed: their local ends see the peer closed.
    ~OutgoingInvitation();

    // This process's end of a new pipe whose other end travels under name.
    // An invalid handle for an empty or already used name.
    ScopedMessagePipeHandle AttachMessagePipe(std::string_view name);
    // Takes back the other end of an attached pipe (in-process use).
    ScopedMessagePipeHandle ExtractMessagePipe(std::string_view name);

    // Hands the attached pipes to the process at the far end of the channel.
    // error_callback runs (on the calling thread) with a reason when the
    // invitation could not be delivered; the pipes are then closed.
    static void Send(OutgoingInvitation invitation, base::ProcessHandle target_process,
                     PlatformChannelEndpoint channel_endpoint, const ProcessErrorCallback& error_callback = {});

private:
    std::map<std::string, MojoHandle, std::less<>> pipes_;
};

class IncomingInvitation {
public:
    IncomingInvitation();
    IncomingInvitation(IncomingInvitation&&) noexcept;
    IncomingInvitation& operator=(IncomingInvitation&&) noexcept;
    ~IncomingInvitation();

    // Waits (bounded) for the invitation on the channel and closes the
    // channel. Never throws; any failure gives an invitation without pipes.
    static IncomingInvitation Accept(PlatformChannelEndpoint channel_endpoint,
                                     MojoAcceptInvitationFlags flags = MOJO_ACCEPT_INVITATION_FLAG_NONE);

    bool is_valid() const { return valid_; }
    // The pipe sent under name, once; an invalid handle otherwise.
    ScopedMessagePipeHandle ExtractMessagePipe(std::string_view name);

private:
    bool valid_ = false;
    std::map<std::string, MojoHandle, std::less<>> pipes_;
};

}  // namespace mojo
