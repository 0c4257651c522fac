// Placeholder bodies until the core lands.
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

// Neither output is written, so callers must check the result before using their handle variables.
MojoResult MojoCreateMessagePipe(const MojoCreateMessagePipeOptions*, MojoHandle*, MojoHandle*) {
    return MOJO_RESULT_UNIMPLEMENTED;
}
// Reports each value as unknown, including MOJO_HANDLE_INVALID.
MojoResult MojoClose(MojoHandle) {
    return MOJO_RESULT_INVALID_ARGUMENT;
}
// The state struct is left untouched; a caller that ignores the result sees whatever it put there.
MojoResult MojoQueryHandleSignalsState(MojoHandle, MojoHandleSignalsState*) {
    return MOJO_RESULT_INVALID_ARGUMENT;
}

namespace mojo {
// The value is cleared whatever MojoClose returns, so a second Close on this object does nothing.
// Copies of the Handle keep the old value.
void Handle::Close() {
    if (is_valid()) MojoClose(value_);
    value_ = MOJO_HANDLE_INVALID;
}
HandleSignalsState Handle::QuerySignalsState() const {
    HandleSignalsState s;
    // The result can be ignored because s starts with both masks at 0. For READABLE, 0 & 1 is 0,
    // so readable() is false and never_satisfied() is true.
    MojoQueryHandleSignalsState(value_, &s);
    return s;
}
MojoResult CreateMessagePipe(const MojoCreateMessagePipeOptions*, ScopedMessagePipeHandle*, ScopedMessagePipeHandle*) {
    return MOJO_RESULT_UNIMPLEMENTED;
}
MessagePipe::MessagePipe() = default;
// The options have no effect: both handles start invalid, as with the default constructor.
MessagePipe::MessagePipe(const MojoCreateMessagePipeOptions&) {}
MessagePipe::~MessagePipe() = default;
// Nothing is taken from the handle list, so the caller still owns those handles and must close
// them.
MojoResult WriteMessageRaw(MessagePipeHandle, const void*, size_t, const MojoHandle*, size_t, MojoWriteMessageFlags) {
    return MOJO_RESULT_UNIMPLEMENTED;
}
// Neither vector is cleared, so old contents remain and must not be taken for a message.
MojoResult ReadMessageRaw(MessagePipeHandle, std::vector<uint8_t>*, std::vector<ScopedHandle>*, MojoReadMessageFlags) {
    return MOJO_RESULT_UNIMPLEMENTED;
}

namespace core {
namespace {
// Shared by Init and GetConfiguration without a lock, so set it before other threads read it.
Configuration g_config;
}
void Init(const Configuration& c) {
    g_config = c;
}
// Leaves g_config as it is: the defaults, or what an earlier Init stored.
void Init() {}
// Returns a reference to the global, so a later Init changes what holders of it see.
const Configuration& GetConfiguration() {
    return g_config;
}
// Callers must test for null before posting.
scoped_refptr<base::SingleThreadTaskRunner> GetIOTaskRunner() {
    return nullptr;
}
ScopedIPCSupport::ScopedIPCSupport(scoped_refptr<base::TaskRunner>, ShutdownPolicy) {}
ScopedIPCSupport::~ScopedIPCSupport() = default;
}  // namespace core

struct SimpleWatcher::Context {};
// context_ stays null here, so the members below must not dereference it.
SimpleWatcher::SimpleWatcher(const base::Location&, ArmingPolicy policy, scoped_refptr<base::SequencedTaskRunner> runner,
                             const char*)
    : arming_policy_(policy), runner_(std::move(runner)) {}
SimpleWatcher::~SimpleWatcher() = default;
bool SimpleWatcher::IsWatching() const {
    return false;
}
// The callback is not run, and IsWatching stays false afterwards.
MojoResult SimpleWatcher::Watch(Handle, MojoHandleSignals, MojoTriggerCondition, ReadyCallbackWithState) {
    return MOJO_RESULT_UNIMPLEMENTED;
}
MojoResult SimpleWatcher::Watch(Handle, MojoHandleSignals, MojoTriggerCondition, ReadyCallback) {
    return MOJO_RESULT_UNIMPLEMENTED;
}
void SimpleWatcher::Cancel() {}
// The same result as for a watcher that is not watching, which agrees with IsWatching. The output
// pointers are not written.
MojoResult SimpleWatcher::Arm(MojoResult*, HandleSignalsState*) {
    return MOJO_RESULT_INVALID_ARGUMENT;
}
void SimpleWatcher::ArmOrNotify() {}
Handle SimpleWatcher::handle() const {
    return Handle();
}
SimpleWatcher::ReadyCallbackWithState SimpleWatcher::ready_callback() const {
    return {};
}

const char PlatformChannel::kHandleSwitch[] = "mojo-platform-channel-handle";
PlatformChannel::PlatformChannel() = default;
PlatformChannel::PlatformChannel(PlatformChannel&&) noexcept = default;
PlatformChannel& PlatformChannel::operator=(PlatformChannel&&) noexcept = default;
PlatformChannel::~PlatformChannel() = default;
// The string keeps its earlier contents and no mapping is added, so an empty string passed in
// comes back empty.
void PlatformChannel::PrepareToPassRemoteEndpoint(HandlePassingInfo*, std::string*) {}
void PlatformChannel::PrepareToPassRemoteEndpoint(HandlePassingInfo*, base::CommandLine*) {}
void PlatformChannel::PrepareToPassRemoteEndpoint(base::LaunchOptions*, base::CommandLine*) {}
void PlatformChannel::RemoteProcessLaunchAttempted() {}
PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromString(std::string_view) {
    return {};
}
PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromCommandLine(const base::CommandLine&) {
    return {};
}

OutgoingInvitation::OutgoingInvitation() = default;
OutgoingInvitation::OutgoingInvitation(OutgoingInvitation&&) noexcept = default;
OutgoingInvitation& OutgoingInvitation::operator=(OutgoingInvitation&&) noexcept = default;
OutgoingInvitation::~OutgoingInvitation() = default;
// The name is not recorded and pipes_ stays empty; the returned handle is invalid.
ScopedMessagePipeHandle OutgoingInvitation::AttachMessagePipe(std::string_view) {
    return {};
}
ScopedMessagePipeHandle OutgoingInvitation::ExtractMessagePipe(std::string_view) {
    return {};
}
// The invitation and endpoint are passed by value, so the caller gives them up and the endpoint's
// descriptor closes with the parameter. error_callback is not run.
void OutgoingInvitation::Send(OutgoingInvitation, base::ProcessHandle, PlatformChannelEndpoint,
                              const ProcessErrorCallback&) {}
IncomingInvitation::IncomingInvitation() = default;
IncomingInvitation::IncomingInvitation(IncomingInvitation&&) noexcept = default;
IncomingInvitation& IncomingInvitation::operator=(IncomingInvitation&&) noexcept = default;
IncomingInvitation::~IncomingInvitation() = default;
// Returns at once without waiting. The result has valid_ false and no pipes, and the endpoint
// passed in is closed with its parameter.
IncomingInvitation IncomingInvitation::Accept(PlatformChannelEndpoint, MojoAcceptInvitationFlags) {
    return {};
}
ScopedMessagePipeHandle IncomingInvitation::ExtractMessagePipe(std::string_view) {
    return {};
}
}  // namespace mojo
