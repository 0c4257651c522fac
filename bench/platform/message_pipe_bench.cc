// Raw message pipes against a plain socketpair, between the same two
// processes: 64-byte round trips and 1 MiB one-way throughput both ways.
// The child is this program started with --child.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "bench/common/bench_peer.h"
#include "platform/base/command_line.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/system.h"
#include "tests/support/ipc_environment.h"

namespace {

using qmd_bench::OnIo;
using qmd_bench::PipeReader;

constexpr char kPipeName[] = "bench";
constexpr char kChildSwitch[] = "child";
constexpr size_t kSmall = 64;
constexpr size_t kBulk = 1024 * 1024;
constexpr uint64_t kRoundTripsPerIteration = 1000;
// One bulk iteration moves 32 MiB.
constexpr uint64_t kBulkPerIteration = 32;

// The first byte of a message to the child selects what it does. Payload buffers are filled with
// their op value, so byte 0 is right without a separate header.
enum Op : uint8_t { kEcho = 'E', kSink = 'S', kAck = 'A', kGenerate = 'G', kData = 'D' };

// Sent as raw memory, which works because both ends are the same program. The padding is spelled
// out: op is at offset 0, count at 8 and size at 16, 24 bytes in all.
struct GenerateRequest {
    uint8_t op;
    uint8_t pad[7];
    uint64_t count;
    uint64_t size;
};

// ---- child ---------------------------------------------------------------------

int RunChild() {
    base::SingleThreadTaskExecutor main_executor;
    auto ipc = std::make_unique<qmd_test::IpcEnvironment>();
    qmd_bench::PeerChild peer;
    mojo::ScopedMessagePipeHandle pipe = peer.invitation().ExtractMessagePipe(kPipeName);
    // Without the pipe there is nothing to serve and no disconnect to end the loop, so the child
    // gives up with its own exit code.
    if (!pipe.is_valid()) return 2;
    base::RunLoop loop;
    mojo::MessagePipeHandle h = pipe.get();
    std::unique_ptr<PipeReader> reader;
    // Kept across requests and lent to the callback by pointer, so generating data does not
    // allocate a fresh buffer each time.
    std::vector<uint8_t> bulk(kBulk, kData);
    OnIo([&] {
        reader = std::make_unique<PipeReader>(
            h,
            base::BindRepeating(
                [](mojo::MessagePipeHandle h, std::vector<uint8_t>* bulk, std::vector<uint8_t>& m) {
                    // An empty message has no op byte; it counts as 0, which matches no op and is
                    // dropped.
                    switch (m.empty() ? 0 : m[0]) {
                        case kEcho:
                        case kAck:
                            // Echo and ack are both returned whole. For an ack the point is its
                            // place in the queue: it is reached only after the messages sent
                            // before it.
                            mojo::WriteMessageRaw(h, m.data(), m.size(), nullptr, 0, 0);
                            break;
                        case kGenerate: {
                            GenerateRequest req;
                            std::memcpy(&req, m.data(), sizeof(req));
                            // At the 1 MiB the parent asks for, the size is already right and this
                            // does nothing.
                            bulk->resize(req.size, kData);
                            for (uint64_t i = 0; i < req.count; ++i)
                                mojo::WriteMessageRaw(h, bulk->data(), bulk->size(), nullptr, 0, 0);
                            break;
                        }
                        // Sink messages end here: having been received is all that is wanted of
                        // them.
                        default:
                            break;
                    }
                },
                h, &bulk),
            base::BindRepeating([](scoped_refptr<base::SingleThreadTaskRunner> main,
                                   base::RepeatingClosure quit) { main->PostTask(FROM_HERE, quit); },
                                main_executor.task_runner(), loop.QuitClosure()));
    });
    // Ends when the parent closes the pipe.
    loop.Run();
    // The reader is removed on the IO thread, where it was made, and before the buffer and the
    // pipe it uses go away.
    OnIo([&] { reader.reset(); });
    ipc.reset();
    return 0;
}

// ---- parent --------------------------------------------------------------------

struct Parent {
    // Declared first, so that it is destroyed after everything else in here.
    base::SingleThreadTaskExecutor main_executor;
    std::unique_ptr<qmd_test::IpcEnvironment> ipc;
    qmd_bench::PeerProcess peer;
    mojo::ScopedMessagePipeHandle pipe;
    std::unique_ptr<PipeReader> reader;
    // What the IO-thread reader does with the next messages.
    std::function<void(std::vector<uint8_t>&)> on_message;

    // The reader starts while on_message is still empty. That holds because the child sends only
    // when asked, and every benchmark sets on_message before its first write.
    bool Start() {
        ipc = std::make_unique<qmd_test::IpcEnvironment>();
        mojo::OutgoingInvitation invitation;
        pipe = invitation.AttachMessagePipe(kPipeName);
        if (!peer.Launch(std::move(invitation), kChildSwitch)) return false;
        mojo::MessagePipeHandle h = pipe.get();
        OnIo([this, h] {
            // Holds a plain pointer to this Parent, which must therefore stay in place until
            // Stop().
            reader = std::make_unique<PipeReader>(
                h, base::BindRepeating([](Parent* p, std::vector<uint8_t>& m) { p->on_message(m); }, this));
        });
        return true;
    }

    // The reader goes before the handle it reads from. Closing the pipe then ends the child's
    // loop, so that comes before peer.Stop().
    void Stop() {
        OnIo([this] { reader.reset(); });
        pipe.reset();
        peer.Stop();
        ipc.reset();
    }
};

// Set by main only while the benchmarks run, so they can count on a started parent.
Parent* g_parent = nullptr;

void BM_PipeRoundTrip64(benchmark::State& state) {
    Parent& p = *g_parent;
    mojo::MessagePipeHandle h = p.pipe.get();
    std::vector<uint8_t> ping(kSmall, kEcho);
    for (auto _ : state) {
        // The whole ping-pong runs on the IO thread, like a bound remote.
        std::promise<void> done;
        uint64_t left = kRoundTripsPerIteration;
        // Counts echoes down from 1000. Each but the last sends the next ping, so one ping at a
        // time is under way and the last echo releases the main thread.
        p.on_message = [&](std::vector<uint8_t>&) {
            if (--left == 0) {
                done.set_value();
            } else {
                mojo::WriteMessageRaw(h, ping.data(), ping.size(), nullptr, 0, 0);
            }
        };
        // Only the first ping crosses from the main thread. The buffer goes by pointer, which is
        // sound because it outlives the wait below.
        mojo::core::GetIOTaskRunner()->PostTask(
            FROM_HERE, base::BindOnce(
                           [](mojo::MessagePipeHandle h, std::vector<uint8_t>* ping) {
                               mojo::WriteMessageRaw(h, ping->data(), ping->size(), nullptr, 0, 0);
                           },
                           h, &ping));
        done.get_future().wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTripsPerIteration));
}

void BM_RawRoundTrip64(benchmark::State& state) {
    qmd_bench::RawRoundTrips(state, g_parent->peer.raw_fd(), kSmall, kRoundTripsPerIteration);
}

// The child sends nothing back for the bulk messages, so the clock is stopped by a one-byte ack
// queued behind them. Its echo shows that the child has received all 32.
void BM_PipeSend1MiB(benchmark::State& state) {
    Parent& p = *g_parent;
    mojo::MessagePipeHandle h = p.pipe.get();
    std::vector<uint8_t> bulk(kBulk, kSink);
    uint8_t ack = kAck;
    for (auto _ : state) {
        std::promise<void> done;
        // One reply per iteration, the ack, so there is nothing to count; a second would set the
        // promise twice and throw.
        p.on_message = [&](std::vector<uint8_t>&) { done.set_value(); };
        for (uint64_t i = 0; i < kBulkPerIteration; ++i)
            mojo::WriteMessageRaw(h, bulk.data(), bulk.size(), nullptr, 0, 0);
        mojo::WriteMessageRaw(h, &ack, 1, nullptr, 0, 0);
        done.get_future().wait();
    }
    // Counts the payload only, 32 times 1 MiB an iteration; the ack byte is left out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration * kBulk));
}

// One 24-byte request makes the child send 32 messages of 1 MiB. No ack is needed, since the data
// arrives at the side that holds the clock.
void BM_PipeReceive1MiB(benchmark::State& state) {
    Parent& p = *g_parent;
    mojo::MessagePipeHandle h = p.pipe.get();
    GenerateRequest req{kGenerate, {}, kBulkPerIteration, kBulk};
    for (auto _ : state) {
        std::promise<void> done;
        uint64_t left = kBulkPerIteration;
        // Counts messages, not bytes: the 32nd ends the iteration.
        p.on_message = [&](std::vector<uint8_t>&) {
            if (--left == 0) done.set_value();
        };
        mojo::WriteMessageRaw(h, &req, sizeof(req), nullptr, 0, 0);
        done.get_future().wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration * kBulk));
}

void BM_RawSend1MiB(benchmark::State& state) {
    // Returns only after the child's one-byte answer that it has read everything, so it ends at
    // the same point as the pipe version.
    for (auto _ : state) qmd_bench::RawSendBulk(g_parent->peer.raw_fd(), kBulk, kBulkPerIteration);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration * kBulk));
}

void BM_RawReceive1MiB(benchmark::State& state) {
    // Ends when the last byte has been read here, as the pipe version does with its last message.
    for (auto _ : state) qmd_bench::RawReceiveBulk(g_parent->peer.raw_fd(), kBulk, kBulkPerIteration);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration * kBulk));
}

// Each pipe benchmark is followed by its socket counterpart. Wall time is used because the IO
// thread and the child do much of the work.
BENCHMARK(BM_PipeRoundTrip64)->UseRealTime();
BENCHMARK(BM_RawRoundTrip64)->UseRealTime();
BENCHMARK(BM_PipeSend1MiB)->UseRealTime();
BENCHMARK(BM_RawSend1MiB)->UseRealTime();
BENCHMARK(BM_PipeReceive1MiB)->UseRealTime();
BENCHMARK(BM_RawReceive1MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    base::CommandLine::Init(argc, argv);
    // The child runs this same main and must branch off before it would launch a child of its own.
    if (base::CommandLine::ForCurrentProcess()->HasSwitch(kChildSwitch)) return RunChild();
    benchmark::Initialize(&argc, argv);
    Parent parent;
    if (!parent.Start()) return 1;
    g_parent = &parent;
    benchmark::RunSpecifiedBenchmarks();
    g_parent = nullptr;
    parent.Stop();
    return 0;
}
