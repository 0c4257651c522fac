/*
 * Starts a second copy of the running program and gives the two sides a message-pipe invitation
 * and a raw socket channel, so benchmarks can compare both routes. The parent passes the raw
 * descriptor's number on the command line and sends the invitation after the launch; the child
 * reads both back and serves the raw channel on a thread. Closing the parent's raw end lets that
 * thread finish, which the child's destructor waits for.
 */
#include "bench/common/bench_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/command_line.h"
#include "platform/base/file_path.h"
#include "platform/mojo/platform_channel.h"
#include "tests/support/ipc_environment.h"

namespace qmd_bench {

namespace {

constexpr char kRawFdSwitch[] = "raw_fd";

}  // namespace

PipeReader::PipeReader(mojo::MessagePipeHandle pipe, base::RepeatingCallback<void(std::vector<uint8_t>&)> on_message,
                       base::RepeatingClosure on_closed)
    : pipe_(pipe),
      on_message_(std::move(on_message)),
      on_closed_(std::move(on_closed)),
      watcher_(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC) {
    // The peer's closing is watched only for whom it concerns: once closed,
    // the pipe would notify again and again until the reader goes.
    const MojoHandleSignals signals =
        MOJO_HANDLE_SIGNAL_READABLE | (on_closed_ ? MOJO_HANDLE_SIGNAL_PEER_CLOSED : MOJO_HANDLE_SIGNAL_NONE);
    // The bound pointer does not keep the reader alive; the watcher is a member, so it goes when
    // the reader does.
    watcher_.Watch(pipe_, signals, base::BindRepeating(&PipeReader::OnReady, base::Unretained(this)));
}

// Drains the pipe into one reused buffer until a read fails. MOJO_RESULT_SHOULD_WAIT means empty
// but still open; any other failure, or a failed notification, counts as closed. The closing
// callback is emptied before it runs, so it runs at most once.
void PipeReader::OnReady(MojoResult result) {
    MojoResult rv = result;
    if (result == MOJO_RESULT_OK) {
        while ((rv = mojo::ReadMessageRaw(pipe_, &buffer_, nullptr, MOJO_READ_MESSAGE_FLAG_NONE)) == MOJO_RESULT_OK)
            on_message_.Run(buffer_);
    }
    if (rv != MOJO_RESULT_SHOULD_WAIT && on_closed_) std::exchange(on_closed_, {}).Run();
}

bool PeerProcess::Launch(mojo::OutgoingInvitation invitation, const char* child_switch) {
    if (!CreateRawChannel(&raw_)) return false;
    mojo::PlatformChannel channel;
    base::LaunchOptions options;
    base::CommandLine command_line(base::FilePath("/proc/self/exe"));
    command_line.AppendSwitch(child_switch);
    command_line.AppendSwitchASCII(kRawFdSwitch, std::to_string(raw_.child_fd));
    // Mapping the descriptor to its own number keeps the number in the switch true inside the
    // child.
    options.fds_to_remap.emplace_back(raw_.child_fd, raw_.child_fd);
    channel.PrepareToPassRemoteEndpoint(&options, &command_line);
    process_ = base::LaunchProcess(command_line, options);
    channel.RemoteProcessLaunchAttempted();
    // The child has its own copy by now. While this one stayed open, the parent would not see end
    // of file when the child exits.
    close(raw_.child_fd);
    raw_.child_fd = -1;
    if (!process_.IsValid()) return false;
    mojo::OutgoingInvitation::Send(std::move(invitation), process_.Handle(), channel.TakeLocalEndpoint());
    return true;
}

void PeerProcess::Stop() {
    // Close before waiting: the child's raw thread ends only on this close, so the other order
    // would use up the whole timeout.
    if (raw_.parent_fd >= 0) close(raw_.parent_fd);
    raw_.parent_fd = -1;
    if (process_.IsValid()) process_.WaitForExitWithTimeout(qmd_test::kHangGuardDelta, nullptr);
}

PeerChild::PeerChild() {
    const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
    const int raw_fd = std::atoi(command_line.GetSwitchValueASCII(kRawFdSwitch).c_str());
    raw_ = std::thread([raw_fd] { ServeRawChannel(raw_fd); });
    invitation_ =
        mojo::IncomingInvitation::Accept(mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(command_line));
}

PeerChild::~PeerChild() {
    // A std::thread destroyed while still joinable terminates the program, so this blocks until
    // the raw channel has ended.
    raw_.join();
}

void RawRoundTrips(benchmark::State& state, int fd, size_t message_bytes, uint64_t per_iteration) {
    for (auto _ : state) {
        // Picks the overload without a state, which reports failure as false. SkipWithError does
        // not leave the loop by itself, hence the break.
        if (!RawRoundTrips(fd, message_bytes, per_iteration)) {
            state.SkipWithError("raw peer gone");
            break;
        }
    }
    // Counts single trips, not iterations: 10 iterations of 100 trips give 1000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

}  // namespace qmd_bench
