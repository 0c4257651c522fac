// Round trips through the generated bindings between two processes, against
// plain socketpair ping-pong between the same two processes.
//
// Both bindings benchmarks keep the chain on the parent's IPC thread: each
// reply callback sends the next request, as a bound remote would, so that
// the figure is the pipe and the bindings, not a thread hand-over.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/bench_peer.h"
#include "mojom/plugin.mojom.h"
#include "platform/base/command_line.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/mojo/bindings/bindings.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "tests/support/ipc_environment.h"

namespace {

namespace m = com::pluginsystem::plugin::mojom;
using qmd_bench::OnIo;
using qmd_bench::PipeReader;

// Shared by the raw, pipe and recognition benchmarks, so that their figures compare like with
// like.
constexpr size_t kPayload = 64;
constexpr uint64_t kRoundTripsPerIteration = 1000;
constexpr char kAsrPipe[] = "bench_asr";
constexpr char kP2pPipe[] = "bench_p2p";
constexpr char kEchoPipe[] = "bench_echo";
// Marks the serving process; a switch, so that its place on the command
// line does not matter.
constexpr char kChildSwitch[] = "bench-child";

// Sends the bytes as one message with no handles attached. The child's echo and the parent's pings
// both go through here, so the two directions make the same call.
void Write(mojo::MessagePipeHandle pipe, const std::vector<uint8_t>& bytes) {
    mojo::WriteMessageRaw(pipe, bytes.data(), bytes.size(), nullptr, 0, MOJO_WRITE_MESSAGE_FLAG_NONE);
}

// ---- child: the implementations answer at once -------------------------------

class AsrServer : public m::AsrServer {
public:
    void asr_init(asr_initCallback callback) override { std::move(callback).Run(0); }
    void asr_uninit(asr_uninitCallback callback) override { std::move(callback).Run(0); }
    // The reply is the length of the text, 64 for the benchmark's payload, so the answer stays one
    // int32 whatever the request carries.
    void asr_start_recognition(const std::string& text, asr_start_recognitionCallback callback) override {
        std::move(callback).Run(static_cast<int32_t>(text.size()));
    }
    void asr_stop_recognition(asr_stop_recognitionCallback callback) override { std::move(callback).Run(0); }
    // The pending remote is destroyed when the call returns; no callback is ever sent through it.
    void set_asr_callback(mojo::PendingRemote<m::AsrCallback>) override {}
};

class P2pServer : public m::p2pServer {
public:
    // These setters have no reply callback, so an empty body completes the call.
    void set_kernel_init_success(bool) override {}
    void zorp2p_init(const std::string&) override {}
    void zorp2p_set_param(int32_t, const std::string&) override {}
    void zorp2p_set_task_param(int64_t, int32_t, const std::string&) override {}
    void zorp2p_set_try_speedup(bool) override {}
    void zorp2p_set_speed_limit(uint32_t) override {}
    void zorp2p_create_p2sp_task(m::CreateInfoPtr info, int64_t cookie,
                                 zorp2p_create_p2sp_taskCallback callback) override {
        // The cookie and one string of the request go back in the result, so the reply carries
        // text as well. The handle is incremented first: the first task gets 1, the second 2.
        std::move(callback).Run(m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Succeed, 0, info->text_1), ++handle_);
    }
    void zorp2p_control_task(int64_t, m::TaskOpertionEnum, int64_t cookie,
                             zorp2p_control_taskCallback callback) override {
        std::move(callback).Run(m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Succeed, 0, ""));
    }
    void zorp2p_get_tasks_info(int64_t, int32_t, int64_t cookie, zorp2p_get_tasks_infoCallback callback) override {
        std::move(callback).Run(m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Succeed, 0, ""), {}, 0);
    }
    void zorp2p_add_rapid_upload_file(m::RapidUploadInfoPtr) override {}
    void zorp2p_unit(zorp2p_unitCallback callback) override { std::move(callback).Run(0); }
    void zorp2p_get_sdk_version(zorp2p_get_sdk_versionCallback callback) override { std::move(callback).Run("1"); }
    void zorp2p_get_speed_limit(zorp2p_get_speed_limitCallback callback) override { std::move(callback).Run(0); }

private:
    // Touched only in calls that arrive through the receiver, which is bound on the IO thread, so
    // it needs no lock.
    int64_t handle_ = 0;
};

// Serves until the parent closes its end. The implementations are declared before the receivers
// that point at them, so they outlive them, and ipc is made before the first OnIo and reset after
// the last.
int RunChild() {
    base::SingleThreadTaskExecutor main_executor;
    auto ipc = std::make_unique<qmd_test::IpcEnvironment>();
    qmd_bench::PeerChild peer;
    mojo::IncomingInvitation& invitation = peer.invitation();
    AsrServer asr;
    P2pServer p2p;
    mojo::Receiver<m::AsrServer> asr_receiver(&asr);
    mojo::Receiver<m::p2pServer> p2p_receiver(&p2p);
    base::RunLoop loop;
    mojo::ScopedMessagePipeHandle echo_pipe = invitation.ExtractMessagePipe(kEchoPipe);
    std::unique_ptr<PipeReader> echo;
    OnIo([&] {
        const mojo::MessagePipeHandle h = echo_pipe.get();
        // The reader gets only the bare handle; echo_pipe keeps ownership and must stay open while
        // the reader exists. The handle is bound as an argument because the callback lambda
        // captures nothing.
        echo = std::make_unique<PipeReader>(
            h, base::BindRepeating([](mojo::MessagePipeHandle p, std::vector<uint8_t>& m) { Write(p, m); }, h));
        asr_receiver.Bind(mojo::PendingReceiver<m::AsrServer>(invitation.ExtractMessagePipe(kAsrPipe)));
        p2p_receiver.Bind(mojo::PendingReceiver<m::p2pServer>(invitation.ExtractMessagePipe(kP2pPipe)));
        // The parent closes both pipes at the end; one is enough to stop.
        asr_receiver.set_disconnect_handler(base::BindOnce(
            [](scoped_refptr<base::SingleThreadTaskRunner> main, base::RepeatingClosure quit) {
                // The handler runs on the IO thread, where the receiver is bound, while the loop
                // runs on the main thread, so the quit is posted across.
                main->PostTask(FROM_HERE, base::BindOnce([](base::RepeatingClosure q) { q.Run(); }, quit));
            },
            main_executor.task_runner(), loop.QuitClosure()));
    });
    // The main thread only waits here; requests and echoes are answered on the IO thread
    // meanwhile.
    loop.Run();
    // The reader and the receivers were set up on the IO thread, so they are taken down there too.
    OnIo([&] {
        echo.reset();
        asr_receiver.reset();
        p2p_receiver.reset();
    });
    ipc.reset();
    return 0;
}

// ---- parent ------------------------------------------------------------------

struct Parent {
    std::unique_ptr<qmd_test::IpcEnvironment> ipc;
    qmd_bench::PeerProcess peer;
    // Both remotes are bound, called and reset on the IO thread only.
    mojo::Remote<m::AsrServer> asr;
    mojo::Remote<m::p2pServer> p2p;
    mojo::ScopedMessagePipeHandle echo_pipe;
    std::unique_ptr<PipeReader> echo;
    // Run by the reader for each echo, without the message's bytes. It is empty until the pipe
    // benchmark sets it, which holds because the child writes to this pipe only in answer to a
    // ping.
    std::function<void()> on_echo;

    // The pipes have to be attached before Launch, which takes the invitation over. False means
    // that the child was not started, and nothing has been bound yet.
    bool Start() {
        ipc = std::make_unique<qmd_test::IpcEnvironment>();
        mojo::OutgoingInvitation invitation;
        mojo::ScopedMessagePipeHandle asr_pipe = invitation.AttachMessagePipe(kAsrPipe);
        mojo::ScopedMessagePipeHandle p2p_pipe = invitation.AttachMessagePipe(kP2pPipe);
        echo_pipe = invitation.AttachMessagePipe(kEchoPipe);
        if (!peer.Launch(std::move(invitation), kChildSwitch)) return false;
        OnIo([&] {
            asr.Bind(mojo::PendingRemote<m::AsrServer>(std::move(asr_pipe), 0));
            p2p.Bind(mojo::PendingRemote<m::p2pServer>(std::move(p2p_pipe), 0));
            // The reader keeps a plain pointer to this Parent, so the object must not move or go
            // away before Stop() has reset the reader.
            echo = std::make_unique<PipeReader>(
                echo_pipe.get(), base::BindRepeating([](Parent* p, std::vector<uint8_t>&) { p->on_echo(); }, this));
        });
        return true;
    }

    // Resetting asr closes the pipe whose disconnect ends the child's loop, so it comes before
    // peer.Stop(). The echo reader goes before the handle it reads from.
    void Stop() {
        OnIo([this] {
            echo.reset();
            asr.reset();
            p2p.reset();
        });
        echo_pipe.reset();
        peer.Stop();
        ipc.reset();
    }
};

// Benchmarks are plain functions registered before main runs, so they reach the parent through
// this. It is set only while they run, after Start() and before Stop().
Parent* g_parent = nullptr;

// Runs `count` round trips, each started from the previous reply.
struct Chain {
    // Replies still to come. It must start at 1 or more, as it is decremented before the test and
    // 0 would wrap round.
    uint64_t left;
    // Fulfilled once, by the last reply; it is what the waiting main thread is released by.
    std::promise<void> done;
    std::string text = std::string(kPayload, 'p');
    int64_t cookie = 0;
};

// Runs on the IO thread. With left at 1000, the first reply brings it to 999 and sends request
// two; the thousandth brings it to 0 and sends nothing, so requests and replies both number 1000.
// The calls do not nest, as each reply arrives in a later task.
void NextAsr(Chain* chain) {
    g_parent->asr->asr_start_recognition(chain->text, base::BindOnce(
                                                          [](Chain* c, int32_t) {
                                                              // After set_value() the waiting thread may destroy
                                                              // the chain, so nothing may touch c past that point.
                                                              if (--c->left == 0)
                                                                  c->done.set_value();
                                                              else
                                                                  NextAsr(c);
                                                          },
                                                          chain));
}

// Same scheme as NextAsr. The cookie is incremented before use, so the requests of one iteration
// carry 1 to 1000; the reply's contents are not looked at.
void NextCreateTask(Chain* chain) {
    g_parent->p2p->zorp2p_create_p2sp_task(
        m::CreateInfo::New("http://example.invalid/file", "/tmp/file", "name", "", 1, true, false), ++chain->cookie,
        base::BindOnce(
            [](Chain* c, m::P2pResultPtr, int64_t) {
                if (--c->left == 0)
                    c->done.set_value();
                else
                    NextCreateTask(c);
            },
            chain));
}

// Next is a template argument rather than a parameter, so the posted lambda can call it without a
// capture, which base::BindOnce would refuse.
template <void (*Next)(Chain*)>
void BindingsRoundTrips(benchmark::State& state) {
    for (auto _ : state) {
        Chain chain{kRoundTripsPerIteration, {}};
        // Only the first request is posted; replies drive the rest. The one hand-over to the IO
        // thread is thus spread over 1000 round trips.
        mojo::core::GetIOTaskRunner()->PostTask(FROM_HERE, base::BindOnce([](Chain* c) { Next(c); }, &chain));
        // The chain lives on this stack frame and the IO thread holds a pointer to it, so the
        // frame must stay until the last reply.
        chain.done.get_future().wait();
    }
    // An item is one round trip: 50 iterations count as 50,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTripsPerIteration));
}

// A request carrying 64 bytes of text, answered with an int32.
void BM_BindingsRoundTrip64(benchmark::State& state) {
    BindingsRoundTrips<&NextAsr>(state);
}

// zorp2p_create_p2sp_task: a CreateInfo out, a P2pResult and a handle back.
void BM_P2pCreateTaskRoundTrip(benchmark::State& state) {
    BindingsRoundTrips<&NextCreateTask>(state);
}

// The same 64-byte ping-pong on our message pipe without the bindings.
void BM_PipeRoundTrip64(benchmark::State& state) {
    const mojo::MessagePipeHandle h = g_parent->echo_pipe.get();
    const std::vector<uint8_t> ping(kPayload, 1);
    for (auto _ : state) {
        std::promise<void> done;
        uint64_t left = kRoundTripsPerIteration;
        // Set before the first ping is posted, so the IO thread finds the new handler when the
        // echo arrives. It refers to this iteration's locals, which live until the wait below
        // returns.
        g_parent->on_echo = [&] {
            if (--left == 0)
                done.set_value();
            else
                Write(h, ping);
        };
        mojo::core::GetIOTaskRunner()->PostTask(
            FROM_HERE,
            base::BindOnce([](mojo::MessagePipeHandle p, const std::vector<uint8_t>* b) { Write(p, *b); }, h, &ping));
        done.get_future().wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTripsPerIteration));
}

void BM_RawRoundTrip64(benchmark::State& state) {
    // Payload and count match the pipe benchmark, and the other end is the same child.
    qmd_bench::RawRoundTrips(state, g_parent->peer.raw_fd(), kPayload, kRoundTripsPerIteration);
}

// Most of the work is done on the IO thread and in the child. The main thread's CPU time would
// miss it, so wall time is used.
BENCHMARK(BM_RawRoundTrip64)->UseRealTime();
BENCHMARK(BM_PipeRoundTrip64)->UseRealTime();
BENCHMARK(BM_BindingsRoundTrip64)->UseRealTime();
BENCHMARK(BM_P2pCreateTaskRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    base::CommandLine::Init(argc, argv);
    // The child is this same program, so the switch is tested before the benchmark library sees
    // the arguments or a second child could be launched.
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
