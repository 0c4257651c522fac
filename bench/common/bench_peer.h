// What the two-process IPC benchmarks share: the parent starts this very
// program again as its peer, with an invitation and the raw socketpair of
// the baseline (bench/platform/raw_socket_peer.h); the child accepts the
// invitation and serves the raw channel on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/platform/raw_socket_peer.h"
#include "platform/base/callback.h"
#include "platform/base/location.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/base/process.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace qmd_bench {

// Runs `fn` on the IPC thread and returns once it has run.
template <typename Fn>
void OnIo(Fn fn) {
    base::PostTaskAndWait(*mojo::core::GetIOTaskRunner(), FROM_HERE, base::BindOnce(std::move(fn)));
}

// Reads every queued message of a pipe on the IPC thread and hands it to
// `on_message`; `on_closed`, when given, runs once the pipe can no longer be
// read. Made, used and destroyed on the IPC thread.
class PipeReader {
public:
    PipeReader(mojo::MessagePipeHandle pipe, base::RepeatingCallback<void(std::vector<uint8_t>&)> on_message,
               base::RepeatingClosure on_closed = {});

private:
    void OnReady(MojoResult result);

    mojo::MessagePipeHandle pipe_;
    base::RepeatingCallback<void(std::vector<uint8_t>&)> on_message_;
    base::RepeatingClosure on_closed_;
    mojo::SimpleWatcher watcher_;
    std::vector<uint8_t> buffer_;
};

// The parent's peer: this program started with `child_switch`.
class PeerProcess {
public:
    // Sends `invitation` to the started child. False when the raw channel or
    // the process could not be made.
    bool Launch(mojo::OutgoingInvitation invitation, const char* child_switch);
    // Closes the parent's end of the raw channel and waits (bounded) for the
    // child, which ends once the parent's pipes are closed too.
    void Stop();

    int raw_fd() const { return raw_.parent_fd; }

private:
    base::Process process_;
    RawChannel raw_;
};

// The child's side: the parent's invitation and the raw channel served until
// the parent closes its end (joined by the destructor).
class PeerChild {
public:
    PeerChild();
    ~PeerChild();
    PeerChild(const PeerChild&) = delete;
    PeerChild& operator=(const PeerChild&) = delete;

    mojo::IncomingInvitation& invitation() { return invitation_; }

private:
    std::thread raw_;
    mojo::IncomingInvitation invitation_;
};

// `per_iteration` raw round trips of `message_bytes` each way per iteration.
void RawRoundTrips(benchmark::State& state, int fd, size_t message_bytes, uint64_t per_iteration);

}  // namespace qmd_bench
