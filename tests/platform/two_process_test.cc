// Two processes: launch, invitation, bootstrap and task pipes, descriptor
// inheritance, peer death, large messages; and process control.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/base/command_line.h"
#include "platform/base/process.h"
#include "platform/mojo/core/descriptor_passing.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "tests/platform/test_util.h"
#include "tests/support/hang_guard.h"
#include "tests/support/process_holdings.h"
#include "tests/support/temp_dir.h"

namespace {

using qmd_test::AsText;
using qmd_test::ReadBlocking;
using qmd_test::WriteText;

// The parent attaches the bootstrap pipe under this name and hands the same name to the child as
// --pipe_name, so both sides have to use this constant.
const char kPipeName[] = "lumacor_plugin_pipe1000";
// The explicit length counts the 11 letters and the zero after them; without it the string would
// end before the zero.
const std::string kTaskMessage("MessagePipe", 12);  // with its terminating zero

// What a launch leaves in the parent's hands. It is kept on the heap because the invitation's
// error callback holds a bare pointer to it, so its address must not change.
struct Child {
    base::Process process;
    mojo::ScopedMessagePipeHandle bootstrap;
    // The channel's descriptor number as the child sees it, not the parent's number.
    int channel_fd = -1;
    std::vector<std::string> invitation_errors;
};

// Launches the test child with an invitation waiting on its channel. The order matters: the pipe
// is attached before the invitation is sent, the remote endpoint is prepared before the launch
// that inherits it, and the invitation goes out only once there is a process to name. On a failed
// launch the result still comes back, with an invalid process, so callers check that first.
std::unique_ptr<Child> LaunchChild(const std::string& mode, std::vector<std::string> extra = {}) {
    auto child = std::make_unique<Child>();
    mojo::OutgoingInvitation invitation;
    child->bootstrap = invitation.AttachMessagePipe(kPipeName);
    mojo::PlatformChannel channel;
    base::LaunchOptions options;
    base::CommandLine cl(base::FilePath(QMD_PLATFORM_CHILD));
    cl.AppendArg("--mode=" + mode);
    cl.AppendArg(std::string("--pipe_name=") + kPipeName);
    for (auto& e : extra) cl.AppendArg(e);
    channel.PrepareToPassRemoteEndpoint(&options, &cl);
    // Only filled in by the call above. The pair holds the parent's descriptor first and the
    // child's number second.
    child->channel_fd = options.fds_to_remap.at(0).second;
    child->process = base::LaunchProcess(cl, options);
    // Called whether or not the launch worked, hence before the validity check. The parent gives
    // up its copy of the remote end here; while it held one, the child's death would not show as a
    // closed channel.
    channel.RemoteProcessLaunchAttempted();
    if (!child->process.IsValid()) return child;
    // The callback's unretained pointer is valid only while the returned Child lives.
    mojo::OutgoingInvitation::Send(
        std::move(invitation), child->process.Handle(), channel.TakeLocalEndpoint(),
        base::BindRepeating([](Child* c, const std::string& e) { c->invitation_errors.push_back(e); },
                            base::Unretained(child.get())));
    return child;
}

// A new task pipe whose far end goes to the child over the bootstrap pipe.
mojo::ScopedMessagePipeHandle SendTaskPipe(mojo::MessagePipeHandle bootstrap) {
    MojoHandle near_end, far_end;
    if (MojoCreateMessagePipe(nullptr, &near_end, &far_end) != MOJO_RESULT_OK) return {};
    // Once written, the far end belongs to the message, so only the near end is wrapped and
    // returned. On failure the near end is closed here, since no scoped handle owns it yet.
    if (mojo::WriteMessageRaw(bootstrap, kTaskMessage.data(), kTaskMessage.size(), &far_end, 1, 0) != MOJO_RESULT_OK) {
        MojoClose(near_end);
        return {};
    }
    return mojo::ScopedMessagePipeHandle(mojo::MessagePipeHandle(near_end));
}

// Members are built in order and destroyed in reverse, so the main thread's executor exists before
// the IPC environment and outlives it.
class TwoProcessTest : public ::testing::Test {
protected:
    base::SingleThreadTaskExecutor main_executor_;
    qmd_test::IpcEnvironment ipc_;
};

TEST_F(TwoProcessTest, InvitationCarriesTheBootstrapPipeAndTaskPipesCarryRawMessages) {
    auto child = LaunchChild("echo");
    ASSERT_TRUE(child->process.IsValid());
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(child->bootstrap.get(), &payload, nullptr));
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(0u, AsText(payload).rfind("fds:", 0));
    mojo::ScopedMessagePipeHandle task = SendTaskPipe(child->bootstrap.get());
    ASSERT_TRUE(task.is_valid());
    // The empty text checks that a message of no bytes still arrives as a message and is not taken
    // for nothing to read.
    for (const std::string text : {"ping", "", "pong"}) {
        ASSERT_EQ(MOJO_RESULT_OK, WriteText(task.get(), text));
        ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(task.get(), &payload, nullptr));
        EXPECT_EQ(text, AsText(payload));
    }
    // A second task pipe over the same bootstrap pipe works alongside.
    mojo::ScopedMessagePipeHandle second = SendTaskPipe(child->bootstrap.get());
    // The first task pipe is still open here, so the two are in use side by side.
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(second.get(), "second"));
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(second.get(), &payload, nullptr));
    EXPECT_EQ("second", AsText(payload));
    EXPECT_TRUE(child->invitation_errors.empty());
    // Closing the bootstrap pipe ends the child normally.
    child->bootstrap.reset();
    int code = -1;
    ASSERT_TRUE(child->process.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, &code));
    EXPECT_EQ(0, code);
}

TEST_F(TwoProcessTest, ChildStartsWithOnlyStdioAndItsChannel) {
    // A descriptor opened without close-on-exec, as a careless library would.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto child = LaunchChild("echo");
    // Closed only after the launch, so the descriptor was open and inheritable at the moment the
    // child was made.
    close(leaked);
    ASSERT_TRUE(child->process.IsValid());
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(child->bootstrap.get(), &payload, nullptr));
    std::string expected = "0,1,2," + std::to_string(child->channel_fd);
    // Drops the four characters of "fds:", leaving the comma-separated numbers.
    std::string got = AsText(payload).substr(4);
    std::vector<int> fds;
    std::stringstream ss(got);
    for (std::string item; std::getline(ss, item, ',');) fds.push_back(std::stoi(item));
    // Both lists are sorted because the child may report its descriptors in any order and the
    // channel's number is not fixed.
    std::sort(fds.begin(), fds.end());
    std::vector<int> want = {0, 1, 2, child->channel_fd};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, fds) << "child started with " << got;
    child->bootstrap.reset();
    ASSERT_TRUE(child->process.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, nullptr));
}

TEST_F(TwoProcessTest, KilledPeerIsSeenClosedOnEveryPipe) {
    auto child = LaunchChild("echo");
    ASSERT_TRUE(child->process.IsValid());
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(child->bootstrap.get(), &payload, nullptr));
    mojo::ScopedMessagePipeHandle task = SendTaskPipe(child->bootstrap.get());
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(task.get(), "alive?"));
    // The round trip proves that the child holds the task pipe before it is killed, so the closure
    // seen below is that of a pipe in use.
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(task.get(), &payload, nullptr));

    ASSERT_EQ(0, kill(child->process.Pid(), SIGKILL));
    // No message is waiting, so ReadBlocking waits for the peer-closed signal and then reads the
    // error. Getting DEADLINE_EXCEEDED here would mean that the death went unnoticed.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(child->bootstrap.get(), &payload, nullptr));
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(task.get(), &payload, nullptr));
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, WriteText(task.get(), "anyone?"));
    int code = 0;
    ASSERT_TRUE(child->process.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, &code));
    // A death by signal is reported as 128 plus the signal number, as shells do: 128 + 9 = 137.
    EXPECT_EQ(128 + SIGKILL, code);
}

TEST_F(TwoProcessTest, SixteenMebibyteMessageWithAHandleRoundTrips) {
    auto child = LaunchChild("echo");
    ASSERT_TRUE(child->process.IsValid());
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(child->bootstrap.get(), &payload, nullptr));
    mojo::ScopedMessagePipeHandle task = SendTaskPipe(child->bootstrap.get());

    std::vector<uint8_t> big(16u * 1024 * 1024);
    // Takes bits 13 to 20 of the product, which depend on the low 21 bits of i, so the pattern
    // repeats only after 2 MiB. A lost or shifted piece smaller than that shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    mojo::MessagePipe carried;
    // Released from its scoped owner because the write takes the handle over; otherwise it would
    // have two owners.
    MojoHandle far_end = carried.handle1.release().value();
    ASSERT_EQ(MOJO_RESULT_OK, mojo::WriteMessageRaw(task.get(), big.data(), big.size(), &far_end, 1, 0));
    std::vector<mojo::ScopedHandle> handles;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(task.get(), &payload, &handles));
    // Compared as a bool, so a failure does not print millions of bytes.
    EXPECT_TRUE(payload == big);
    ASSERT_EQ(1u, handles.size());
    // The handle that went to the child and back is still the same pipe.
    auto back = mojo::ScopedMessagePipeHandle::From(std::move(handles[0]));
    // Goes in at the end that never left this process and must come out at the end that travelled.
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(carried.handle0.get(), "through"));
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(back.get(), &payload, nullptr));
    EXPECT_EQ("through", AsText(payload));
    child->bootstrap.reset();
    ASSERT_TRUE(child->process.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, nullptr));
}

// ---- invitations in one process ------------------------------------------------

TEST_F(TwoProcessTest, InvitationCanBeAcceptedOverAChannelInOneProcess) {
    mojo::OutgoingInvitation outgoing;
    mojo::ScopedMessagePipeHandle local = outgoing.AttachMessagePipe(kPipeName);
    // The refused second attach must leave the first pipe intact, which the message at the end
    // confirms.
    EXPECT_FALSE(outgoing.AttachMessagePipe(kPipeName).is_valid());  // names are unique
    mojo::PlatformChannel channel;
    // Sent before Accept, since both run on this thread: Accept waits for an invitation, and
    // nothing could send one while it waits.
    mojo::OutgoingInvitation::Send(std::move(outgoing), base::GetCurrentProcId(), channel.TakeLocalEndpoint());
    mojo::IncomingInvitation incoming = mojo::IncomingInvitation::Accept(channel.TakeRemoteEndpoint());
    EXPECT_TRUE(incoming.is_valid());
    // An unknown name gives an invalid handle and does not use up the pipe that is there.
    EXPECT_FALSE(incoming.ExtractMessagePipe("lumacor_plugin_pipe3").is_valid());
    mojo::ScopedMessagePipeHandle remote = incoming.ExtractMessagePipe(kPipeName);
    ASSERT_TRUE(remote.is_valid());
    EXPECT_FALSE(incoming.ExtractMessagePipe(kPipeName).is_valid());  // once
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(local.get(), "hi"));
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(remote.get(), &payload, nullptr));
    EXPECT_EQ("hi", AsText(payload));
}

TEST_F(TwoProcessTest, ExtractedPipeOfAnUnsentInvitationIsConnected) {
    mojo::OutgoingInvitation outgoing;
    mojo::ScopedMessagePipeHandle local = outgoing.AttachMessagePipe(kPipeName);
    // Takes the far end back out of the invitation, so the two ends talk within this process and
    // no channel is involved.
    mojo::ScopedMessagePipeHandle other = outgoing.ExtractMessagePipe(kPipeName);
    ASSERT_TRUE(other.is_valid());
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(other.get(), "in-process"));
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(local.get(), &payload, nullptr));
    EXPECT_EQ("in-process", AsText(payload));
}

TEST_F(TwoProcessTest, DroppedInvitationClosesItsPipes) {
    mojo::ScopedMessagePipeHandle local;
    {
        // The invitation owns the far end. Leaving the block unsent closes it, and the local end
        // then reports a closed peer instead of waiting for good.
        mojo::OutgoingInvitation outgoing;
        local = outgoing.AttachMessagePipe(kPipeName);
    }
    std::vector<uint8_t> payload;
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(local.get(), &payload, nullptr));
}

TEST_F(TwoProcessTest, AcceptWaitsABoundedTime) {
    mojo::core::Configuration config;
    // Shortened so that the test need not sit through the default wait.
    config.invitation_timeout_ms = 50;
    mojo::core::Init(config);
    // Keeps the local end open during Accept, so the wait ends by the timeout and not because the
    // peer hung up.
    mojo::PlatformChannel channel;  // nobody sends on it
    mojo::IncomingInvitation incoming = mojo::IncomingInvitation::Accept(channel.TakeRemoteEndpoint());
    // Puts the defaults back before the checks, so the 50 ms limit does not carry over to later
    // tests.
    mojo::core::Init(mojo::core::Configuration());
    EXPECT_FALSE(incoming.is_valid());
    EXPECT_FALSE(incoming.ExtractMessagePipe(kPipeName).is_valid());
    // With no endpoint at all there is nothing to wait for, and the result is invalid as well.
    EXPECT_FALSE(mojo::IncomingInvitation::Accept(mojo::PlatformChannelEndpoint()).is_valid());
}

// An empty datagram is no invitation; the descriptors it carried are closed.
TEST_F(TwoProcessTest, EmptyInvitationDatagramLeavesNoDescriptorOpen) {
    // The directory iterator has a descriptor of its own open while it counts. Both counts include
    // it, so the comparison is not affected.
    auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    {
        mojo::PlatformChannel channel;
        // Takes the bare socket out of the channel so that the test can send a hand-made datagram
        // instead of a real invitation.
        base::ScopedFD local = channel.TakeLocalEndpoint().TakePlatformHandle().TakeFD();
        std::vector<base::ScopedFD> carried;
        for (int i = 0; i < 8; ++i) carried.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        // No data buffer is attached, so the datagram carries no bytes, only the eight descriptors
        // in its control part. That is why sendmsg returns 0.
        msghdr msg{};
        std::vector<char> control(mojo::core::DescriptorControlSize(carried.size()));
        mojo::core::AttachDescriptors(&msg, control.data(), carried);
        ASSERT_EQ(sendmsg(local.get(), &msg, MSG_NOSIGNAL), 0);
        EXPECT_FALSE(mojo::IncomingInvitation::Accept(channel.TakeRemoteEndpoint()).is_valid());
    }
    // By now the channel and the originals are closed, so a higher count could only come from
    // received copies left open.
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TwoProcessTest, SendToAGoneChannelReportsAnError) {
    mojo::OutgoingInvitation outgoing;
    mojo::ScopedMessagePipeHandle local = outgoing.AttachMessagePipe(kPipeName);
    mojo::PlatformChannel channel;
    // Closes the far end before the send, so the invitation has nowhere to go.
    channel.TakeRemoteEndpoint().reset();
    std::vector<std::string> errors;
    mojo::OutgoingInvitation::Send(
        std::move(outgoing), 0, channel.TakeLocalEndpoint(),
        base::BindRepeating([](std::vector<std::string>* e, const std::string& s) { e->push_back(s); }, &errors));
    // No loop has run since Send, so the report must already be there, and exactly once.
    EXPECT_EQ(1u, errors.size());
    std::vector<uint8_t> payload;
    // The failed send also closes the attached pipe's far end, so the owner of the local end is
    // not left waiting.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(local.get(), &payload, nullptr));
}

// ---- process control -------------------------------------------------------------

// Whether made by the calling thread or by a launch thread (a child that
// dies with this process), a child that cannot exec gives no process, and
// one that exits at once is no failure.
TEST(ProcessTest, ExecFailureGivesAnInvalidProcess) {
    for (const bool dies_with_this_process : {false, true}) {
        SCOPED_TRACE(dies_with_this_process ? "made by a launch thread" : "made by the calling thread");
        base::LaunchOptions options;
        options.kill_on_parent_death = dies_with_this_process;
        // Three ways to fail: a path that does not exist, a file that may not be executed, and an
        // empty argument list with no program to name.
        EXPECT_FALSE(base::LaunchProcess(std::vector<std::string>{"/nonexistent/KorvaneHost"}, options).IsValid());
        EXPECT_FALSE(base::LaunchProcess(std::vector<std::string>{"/etc/passwd"}, options).IsValid());
        EXPECT_FALSE(base::LaunchProcess(std::vector<std::string>{}, options).IsValid());
        // Exits straight away, possibly before the launch call returns. It must still count as
        // launched, with its status kept for the wait below.
        base::Process brief =
            base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=exit", "--code=3"}, options);
        ASSERT_TRUE(brief.IsValid());
        int code = -1;
        EXPECT_TRUE(brief.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, &code));
        EXPECT_EQ(code, 3);
    }
    // A default-constructed Process stands for no child: each call on it answers false and has
    // nothing to signal or wait for.
    base::Process none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.Terminate(0, false));
    EXPECT_FALSE(none.WaitForExit(nullptr));
}

// A bare name is searched along PATH as execvp searches it: a match that may
// not be run sends the search on, and no match at all starts nothing.
TEST(ProcessTest, BareNameIsFoundAlongThePath) {
    qmd_test::TempDir dir("qmd-path");
    const std::string& root = dir.path();
    const std::string denied = root + "/denied", allowed = root + "/allowed";
    ASSERT_EQ(mkdir(denied.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(allowed.c_str(), 0700), 0);
    {
        int fd = open((denied + "/qmd_bare_child").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);  // not executable
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // The link has the same name as the file that cannot be run, so only the directory decides
    // which of the two is started.
    ASSERT_EQ(symlink(QMD_PLATFORM_CHILD, (allowed + "/qmd_bare_child").c_str()), 0);
    const char* old_path = getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    // The search meets a directory that does not exist, then a match without execute permission,
    // then the link. Stopping at either of the first two would fail the launch.
    setenv("PATH", (root + "/missing:" + denied + ":" + allowed).c_str(), 1);

    base::LaunchOptions options;
    base::Process found =
        base::LaunchProcess(std::vector<std::string>{"qmd_bare_child", "--mode=exit", "--code=7"}, options);
    base::Process missing = base::LaunchProcess(std::vector<std::string>{"qmd_no_such_program"}, options);
    // Restored before the first ASSERT, which could return early and leave later tests with this
    // PATH. A variable that was unset is unset again, not set to an empty string.
    if (old_path)
        setenv("PATH", saved.c_str(), 1);
    else
        unsetenv("PATH");

    ASSERT_TRUE(found.IsValid());
    int code = -2;
    ASSERT_TRUE(found.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, &code));
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(missing.IsValid());
}

class ExitCodeTest : public ::testing::TestWithParam<int> {};

TEST_P(ExitCodeTest, WaitForExitReportsTheStatus) {
    base::LaunchOptions options;
    base::Process p = base::LaunchProcess(
        std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=exit", "--code=" + std::to_string(GetParam())}, options);
    ASSERT_TRUE(p.IsValid());
    EXPECT_GT(p.Pid(), 0);
    // Starts at a value outside the tested ones, so an unwritten result cannot match.
    int code = -2;
    ASSERT_TRUE(p.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, &code));
    EXPECT_EQ(GetParam(), code);
    // Asking again gives the same answer; the child is reaped once only.
    ASSERT_TRUE(p.WaitForExit(&code));
    EXPECT_EQ(GetParam(), code);
    EXPECT_TRUE(p.Terminate(0, false));  // already gone: nothing is signalled
}

// Success, plain failure, and the largest status that fits in the eight bits an exit code has.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest, ::testing::Values(0, 1, 255));

TEST(ProcessTest, TerminateEndsARunningChild) {
    base::LaunchOptions options;
    base::Process p = base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=sleep"}, options);
    ASSERT_TRUE(p.IsValid());
    // The child sleeps, so the short wait must run out. It has to leave the child running and
    // unreaped for the rest of the test.
    EXPECT_FALSE(p.WaitForExitWithTimeout(base::TimeDelta::FromMilliseconds(10), nullptr));
    EXPECT_FALSE(p.HasExited());
    // One thread waits while another terminates, as the SDK's monitor does.
    int code = 0;
    std::thread waiter([&] { p.WaitForExit(&code); });
    EXPECT_TRUE(p.Terminate(0, false));
    // Code is a plain int written by the waiter, so it may be read only after the join. It then
    // holds 128 + 15 = 143.
    waiter.join();
    EXPECT_EQ(128 + SIGTERM, code);
    EXPECT_TRUE(p.HasExited());
}

TEST(ProcessTest, TerminateWithWaitReturnsOnceTheChildIsGone) {
    base::LaunchOptions options;
    base::Process p = base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=sleep"}, options);
    ASSERT_TRUE(p.IsValid());
    // Passing true makes the call wait for the end, so HasExited needs no polling afterwards. The
    // test above passes false and waits separately.
    EXPECT_TRUE(p.Terminate(0, true));
    EXPECT_TRUE(p.HasExited());
}

// A child deaf to SIGTERM still ends within the grace period plus the kill.
TEST(ProcessTest, TerminateWithinKillsAChildThatIgnoresSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    base::LaunchOptions options;
    // Maps the pipe's write end onto the child's standard output, so the child can report when it
    // is ready.
    options.fds_to_remap.push_back({out[1], 1});
    base::Process p = base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=deaf"}, options);
    // Without this the parent would itself keep the pipe open, and the read below would block
    // forever if the child died without writing.
    close(out[1]);
    ASSERT_TRUE(p.IsValid());
    char said[5] = {};
    // Waiting for these bytes rules out a race: a SIGTERM sent before the child ignores it would
    // end the child and hide the case under test.
    ASSERT_EQ(read(out[0], said, sizeof(said)), 5);  // its SIGTERM is ignored from here on
    close(out[0]);
    // SIGTERM has no effect, so the 100 ms pass and SIGKILL follows.
    EXPECT_TRUE(p.TerminateWithin(base::TimeDelta::FromMilliseconds(100)));
    int code = 0;
    // A zero timeout leaves no time to wait, so the child's status must already be known when
    // TerminateWithin returns.
    EXPECT_TRUE(p.WaitForExitWithTimeout(base::TimeDelta(), &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(p.Kill());  // gone already: nothing to signal
}

TEST(ProcessTest, TerminateWithinEndsAnOrdinaryChildBySigterm) {
    base::LaunchOptions options;
    base::Process p = base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=sleep"}, options);
    ASSERT_TRUE(p.IsValid());
    // The grace period is an upper limit. SIGTERM ends this child at once, and the status 143
    // below shows that no SIGKILL was needed.
    EXPECT_TRUE(p.TerminateWithin(base::TimeDelta::FromSeconds(30)));
    int code = 0;
    EXPECT_TRUE(p.WaitForExitWithTimeout(base::TimeDelta(), &code));
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_FALSE(base::Process().TerminateWithin(base::TimeDelta()));
}

// A child that is to die with this process leads its own group, and lives on
// when the thread that launched it ends (the kernel's death signal follows
// the launching thread).
TEST(ProcessTest, ChildThatDiesWithThisProcessOutlivesItsLaunchingThread) {
    base::LaunchOptions options;
    options.new_process_group = true;
    options.kill_on_parent_death = true;
    base::Process p;
    // The launching thread is joined in the same statement, so it is gone before any check is
    // made.
    std::thread([&] {
        p = base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=sleep"}, options);
    }).join();
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(getpgid(p.Pid()), p.Pid());
    // Leaves time for a death signal tied to the launching thread to arrive. The wait must run
    // out, as the child is still asleep.
    EXPECT_FALSE(p.WaitForExitWithTimeout(base::TimeDelta::FromMilliseconds(200), nullptr));
    // Ends the child, which would otherwise sleep on after the test.
    EXPECT_TRUE(p.TerminateWithin(qmd_test::kHangGuardDelta));
}

// The line a child writes on `fd`, up to the hang guard.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    // Reads byte by byte so that nothing after the newline is consumed. The time limit starts anew
    // for each byte. A timeout, end of file or error ends the line early, and the caller gets what
    // was read so far, perhaps nothing.
    while (poll(&p, 1, static_cast<int>(qmd_test::kHangGuardDelta.InMilliseconds())) == 1 && read(fd, &c, 1) == 1 &&
           c != '\n')
        line += c;
    return line;
}

// A group's leader that exits leaving a child deaf to SIGTERM: the wait for
// the leader ends once that child has ended too, whoever reaped the leader
// (this process, or the kernel while SIGCHLD is ignored).
TEST(ProcessTest, WaitForAGroupLeaderEndsOnceNothingOfItsGroupRuns) {
    for (const bool sigchld_ignored : {false, true}) {
        SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "SIGCHLD default");
        const qmd_test::ScopedSignalDisposition sigchld(SIGCHLD, sigchld_ignored ? SIG_IGN : SIG_DFL);
        ASSERT_TRUE(sigchld.set());
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        base::LaunchOptions options;
        options.new_process_group = true;
        options.fds_to_remap.push_back({out[1], 1});
        base::Process p =
            base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=leave_deaf_child"}, options);
        close(out[1]);
        ASSERT_TRUE(p.IsValid());
        const std::string line = ReadLine(out[0]);
        close(out[0]);
        // The child writes a process id. For an empty or unreadable line atoi gives 0, which the
        // next check rejects; a kill on 0 would hit this process's own group.
        const int child = std::atoi(line.c_str());
        ASSERT_GT(child, 0) << line;
        // No status is asked for: while SIGCHLD is ignored the kernel discards it, so there may be
        // none to report.
        EXPECT_TRUE(p.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, nullptr));
        // The leader's process id is also the group's id. Its leftover child ignores SIGTERM, so
        // an empty group means the wait lasted until that child was gone too.
        EXPECT_TRUE(qmd_test::live_group_members(p.Pid()).empty());
        EXPECT_TRUE(qmd_test::process_ended(child));
        // Cleans up after a failed check, so that no stray process outlives the test.
        if (!qmd_test::process_ended(child)) kill(child, SIGKILL);
    }
}

// Children made on launch threads die with the process that launched them,
// however many were made at once and whatever launches came and went
// meanwhile (each launch thread stays while one of its children runs: the
// death signal follows the thread).
TEST(ProcessTest, ChildrenOfConcurrentLaunchesDieWithTheirLauncher) {
    const struct {
        const char* name;
        int children;
        int churn;
    } cases[] = {
        {"one child", 1, 0},
        {"one child, launches coming and going", 1, 8},
        {"four launched at once", 4, 0},
        {"four launched at once, launches coming and going", 4, 8},
        {"six launched at once, more than there are launch threads", 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        // Close-on-exec keeps both ends from leaking into launched programs; the launcher gets the
        // write end only through the remapping to its standard output.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        base::LaunchOptions options;
        options.fds_to_remap.push_back({out[1], 1});
        base::Process launcher = base::LaunchProcess(
            std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=launcher", "--children=" + std::to_string(c.children),
                                     "--churn=" + std::to_string(c.churn)},
            options);
        close(out[1]);
        ASSERT_TRUE(launcher.IsValid());
        // The line arrives once the launcher has its children, so the kill below does not come
        // before they exist.
        const std::string report = ReadLine(out[0]);
        close(out[0]);
        std::vector<int> children;
        // The prefix is six characters long. A report of "alive:101,102" gives 101 and 102; any
        // other line leaves the list empty and fails the count check.
        if (report.rfind("alive:", 0) == 0) {
            std::istringstream pids(report.substr(6));
            for (std::string pid; std::getline(pids, pid, ',');) children.push_back(std::stoi(pid));
        }
        EXPECT_EQ(children.size(), static_cast<size_t>(c.children)) << report;
        // Only the launcher is signalled. The test sends the children nothing before checking
        // them, so their end must follow from the launcher's.
        ASSERT_TRUE(launcher.Kill());
        ASSERT_TRUE(launcher.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, nullptr));
        for (int child : children) {
            // Polled, because the children may end a little after the launcher has been reaped.
            EXPECT_TRUE(qmd_test::wait_until([child] { return qmd_test::process_ended(child); })) << child;
            if (!qmd_test::process_ended(child)) kill(child, SIGKILL);
        }
    }
}

// A parent that ignores SIGTERM does not hand that on to its children.
TEST(ProcessTest, ChildStartsWithDefaultSignalDispositions) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so without a reset during the launch the child
    // would start deaf to SIGTERM.
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &previous), 0);
    base::LaunchOptions options;
    base::Process p =
        base::LaunchProcess(std::vector<std::string>{QMD_PLATFORM_CHILD, "--mode=term_disposition"}, options);
    // Put back before the first ASSERT after the launch, so an early return cannot leave the test
    // process ignoring SIGTERM.
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(p.IsValid());
    int code = -1;
    ASSERT_TRUE(p.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(30), &code));
    EXPECT_EQ(code, 0);
}

}  // namespace
