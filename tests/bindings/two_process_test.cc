// Bindings between two processes: the task pipe travels as the one handle of
// a raw "MessagePipe" message on the bootstrap pipe, as between the SDK
// library and the host program.
#include <atomic>
#include <utility>

#include <gtest/gtest.h>

#include "platform/base/command_line.h"
#include "platform/base/file_path.h"
#include "platform/base/process.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "tests/support/mojom/ipc_fixture.h"
#include "tests/support/mojom/test_util.h"

namespace qmd_test {
namespace {

using TwoProcessTest = IpcTest;

TEST_F(TwoProcessTest, RepliesCrossAndADroppedResponderClosesBothEnds) {
    mojo::PlatformChannel channel;
    base::LaunchOptions options;
    base::CommandLine command_line(base::FilePath(QMD_BINDINGS_CHILD));
    channel.PrepareToPassRemoteEndpoint(&options, &command_line);
    mojo::OutgoingInvitation invitation;
    mojo::ScopedMessagePipeHandle bootstrap = invitation.AttachMessagePipe("lumacor_plugin_pipe1000");
    base::Process child = base::LaunchProcess(command_line, options);
    ASSERT_TRUE(child.IsValid());
    channel.RemoteProcessLaunchAttempted();
    mojo::OutgoingInvitation::Send(std::move(invitation), child.Handle(), channel.TakeLocalEndpoint());

    mojo::MessagePipe task;
    const MojoHandle far_end = task.handle1.release().value();
    ASSERT_EQ(mojo::WriteMessageRaw(bootstrap.get(), "MessagePipe", 12, &far_end, 1, MOJO_WRITE_MESSAGE_FLAG_NONE),
              MOJO_RESULT_OK);

    mojo::Remote<m::p2pServer> remote(mojo::PendingRemote<m::p2pServer>(std::move(task.handle0), 0), io());
    std::atomic<int> disconnects{0}, dropped{0};
    remote.set_disconnect_handler(base::BindOnce([](std::atomic<int>* n) { ++*n; }, &disconnects));

    TextReply version, created;
    remote->zorp2p_get_sdk_version(version.Capture<const std::string&>());
    remote->zorp2p_create_p2sp_task(m::CreateInfo::New("u", "", "", "", 1, false, false), 41,
                                    created.Capture<m::P2pResultPtr, int64_t>());
    ASSERT_TRUE(wait_until([&] { return version.done() && created.done(); }));
    EXPECT_EQ(version.text(), "\"1.2.3\"");
    EXPECT_EQ(created.text(), "P2pResult{41,Api_Error_Param,7,\"r:u\"},42");

    // The child's server drops this reply: its end raises the error and
    // closes, ours sees the close.
    remote->zorp2p_unit(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    ASSERT_TRUE(wait_until([&] { return disconnects == 1 && dropped == 1; }));
    int exit_code = -1;
    ASSERT_TRUE(child.WaitForExitWithTimeout(kHangGuardDelta, &exit_code));
    EXPECT_EQ(exit_code, 0) << "the child's disconnect handler ran too";
    RunOnIO([&] { remote.reset(); });
}

}  // namespace
}  // namespace qmd_test
