// KorvaneHost serving the stand-in P2P kernel: cold start (launch to the
// first zorp2p_unit reply), the steady round trip of one method with a
// reply, and the full client call through the loopback SDK library (client
// -> libqmd -> host -> kernel answering in the call -> client callback; and
// a client's query that blocks until its reply), against a raw socket-pair
// round trip to a child process measured in the same run. Start-up figures
// have their floor beside them: a trivial program launched by the same
// driver, and loaded and ended the same way.
#include "mojom/plugin.mojom.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench/platform/raw_socket_peer.h"
#include "platform/base/command_line.h"
#include "platform/base/process.h"

#include "plugin_system/p2p_manager.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/host_process.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using qmd_test::HostProcess;
using qmd_test::Reply;
using qmd_test::ServerRemote;

HostProcess::Launch p2p_launch(const std::string& app_cache_path) {
    HostProcess::Launch launch;
    launch.switches = qmd_test::host_switches(1000, QMD_ZORP2P_DOUBLE, app_cache_path);
    return launch;
}

// A running host with a bound remote and an initialised kernel.
struct RunningHost {
    explicit RunningHost(const std::string& app_cache_path) {
        if (!host.launch(p2p_launch(app_cache_path))) std::abort();
        p2p = std::make_unique<ServerRemote<mojom::p2pServer>>(host.send_task_pipe());
        (*p2p)->set_kernel_init_success(true);
    }
    ~RunningHost() {
        p2p.reset();
        host.wait_for_exit();
    }
    HostProcess host;
    std::unique_ptr<ServerRemote<mojom::p2pServer>> p2p;
};

void BM_HostColdStart(benchmark::State& state) {
    qmd_test::IpcEnvironment ipc;
    qmd_test::TempDir dir;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        HostProcess host;
        if (!host.launch(p2p_launch(dir.path()))) {
            state.SkipWithError("launch failed");
            break;
        }
        ServerRemote<mojom::p2pServer> p2p(host.send_task_pipe());
        p2p->set_kernel_init_success(true);
        Reply<int32_t> unit;
        p2p->zorp2p_unit(unit.callback());
        if (!unit.wait()) {
            state.SkipWithError("no reply");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        host.close_bootstrap();
        host.wait_for_exit();
    }
}
BENCHMARK(BM_HostColdStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// The floor of BM_HostColdStart: the driver's launch primitive starting a
// trivial program that answers one byte over a socket pair.
void BM_TrivialColdStart(benchmark::State& state) {
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        constexpr int kReplyFd = 3;
        base::CommandLine command_line{base::FilePath(QMD_TRIVIAL_CHILD)};
        command_line.AppendArg("--reply_fd=" + std::to_string(kReplyFd));
        base::LaunchOptions options;
        options.fds_to_remap.push_back({fds[1], kReplyFd});
        base::Process child = base::LaunchProcess(command_line, options);
        ::close(fds[1]);
        char byte = 0;
        const bool replied = child.IsValid() && ::read(fds[0], &byte, 1) == 1;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        ::close(fds[0]);
        int exit_code = 0;
        if (child.IsValid()) child.WaitForExit(&exit_code);
        if (!replied) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_TrivialColdStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// Loading and ending a program given no arguments (KorvaneHost refuses to
// start without its switches): wall time, and the page faults the child took.
void BM_LoadAndExit(benchmark::State& state, bool host) {
    std::string program = host ? qmd_test::korvane_host_path() : QMD_TRIVIAL_CHILD;
    long faults = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        char* argv[] = {program.data(), nullptr};
        char* envp[] = {nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid, &status, 0, &usage) != pid) {
            state.SkipWithError("wait failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        faults += usage.ru_minflt + usage.ru_majflt;
    }
    state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_LoadAndExit, host, true)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_LoadAndExit, trivial, false)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

// zorp2p_unit: answered on the host's IPC thread straight from the kernel.
void BM_HostRoundTripUnit(benchmark::State& state) {
    qmd_test::IpcEnvironment ipc;
    qmd_test::TempDir dir;
    RunningHost running(dir.path());
    for (auto _ : state) {
        Reply<int32_t> unit;
        (*running.p2p)->zorp2p_unit(unit.callback());
        if (!unit.wait()) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_HostRoundTripUnit)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The same call with the caller reading its own reply (no hand-off from the
// IO thread to the blocked caller).
void BM_HostRoundTripUnitAwaited(benchmark::State& state) {
    qmd_test::IpcEnvironment ipc;
    qmd_test::TempDir dir;
    RunningHost running(dir.path());
    const base::TimeDelta timeout = base::TimeDelta::FromMilliseconds(
        std::chrono::duration_cast<std::chrono::milliseconds>(qmd_test::kHangGuard).count());
    for (auto _ : state) {
        int32_t unit = 0;
        const mojo::SyncCallResult result = running.p2p->remote().CallAndWaitForReply(
            [&](mojom::p2pServer* p2p) {
                p2p->zorp2p_unit(base::BindOnce([](int32_t* out, int32_t value) { *out = value; }, &unit));
            },
            timeout);
        if (result != mojo::SyncCallResult::kReplied) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(unit);
    }
}
BENCHMARK(BM_HostRoundTripUnitAwaited)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// zorp2p_control_task: a job on the host's logic loop, answered by the
// kernel from the job (sync) or from its own worker thread (thread).
void BM_HostRoundTripControlTask(benchmark::State& state, const char* mode) {
    qmd_test::IpcEnvironment ipc;
    qmd_test::TempDir dir;
    RunningHost running(dir.path());
    Reply<mojom::P2pResultPtr, int64_t> created;
    (*running.p2p)
        ->zorp2p_create_p2sp_task(mojom::CreateInfo::New("u", "n", "d", mode, 0, false, false), 1, created.callback());
    auto task = created.wait();
    if (!task) {
        state.SkipWithError("no task");
        return;
    }
    const int64_t handle = std::get<1>(*task);
    int64_t cookie = 2;
    for (auto _ : state) {
        Reply<mojom::P2pResultPtr> controlled;
        (*running.p2p)
            ->zorp2p_control_task(handle, mojom::TaskOpertionEnum::Task_Start, cookie++, controlled.callback());
        if (!controlled.wait()) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_HostRoundTripControlTask, sync, "sync")->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_HostRoundTripControlTask, thread, "thread")->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// A client of the loopback library with the P2P service and one task whose
// kernel answers inside the call; kept for the whole run.
struct ClientSession {
    ClientSession() {
        if (!library.open(QMD_LOOPBACK_LIBRARY).empty()) return;
        boost::filesystem::create_directories(dir.file("res/plugins/p2p"));
        for (const char* name : {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"})
            boost::filesystem::copy_file(std::string(QMD_P2P_CLIENT_RESOURCES) + "/" + name,
                                         dir.file(std::string("res/") + name));
        if (sdk.init(qmd_test::init_param(dir).c_str(), nullptr, nullptr, nullptr) != 0) return;
        uint64_t address = 0;
        if (sdk.get_plugin_service(1000, &address) != 0) return;
        p2p = com::pluginsystem::base::service_from_packet<com::pluginsystem::plugin::P2pManager>(address);
        if (!p2p) return;
        p2p->zorp2p_init("bench");
        _st_P2P_CreateInfo info{"u", "n", "d", "sync", 0, false, false};
        p2p->zorp2p_create_p2sp_task(&info, &on_created, this);
        if (!wait_for(1)) p2p = nullptr;
    }
    ~ClientSession() {
        if (sdk.uninit) sdk.uninit();
        library.close();
    }

    static void on_created(const _AsyncResult* result, unsigned long task) {
        auto* self = static_cast<ClientSession*>(result->user_data);
        self->task = task;
        self->answered();
    }
    static void on_controlled(const _AsyncResult* result) {
        static_cast<ClientSession*>(result->user_data)->answered();
    }
    void answered() {
        std::lock_guard<std::mutex> lock(mutex);
        ++answers;
        changed.notify_all();
    }
    bool wait_for(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, qmd_test::kHangGuard, [&] { return answers >= count; });
    }

    qmd_test::SdkLibrary library;
    const qmd_test::SdkExports& sdk = library.exports();
    qmd_test::TempDir dir{"qmd-bench"};
    com::pluginsystem::plugin::P2pManager* p2p = nullptr;
    uint64_t task = 0;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t answers = 0;
};

ClientSession& client_session() {
    static ClientSession session;
    return session;
}

void BM_ClientP2pControlTask(benchmark::State& state) {
    ClientSession& session = client_session();
    if (!session.p2p) {
        state.SkipWithError("no P2P service");
        return;
    }
    uint64_t expected = session.answers;
    for (auto _ : state) {
        session.p2p->zorp2p_control_task(session.task, 0, &ClientSession::on_controlled, &session);
        if (!session.wait_for(++expected)) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_ClientP2pControlTask)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// A synchronous query of the client: its thread blocks in the library until
// the host's reply is in (the waits of the hosts' queries).
void BM_ClientP2pUnit(benchmark::State& state) {
    ClientSession& session = client_session();
    if (!session.p2p) {
        state.SkipWithError("no P2P service");
        return;
    }
    for (auto _ : state) {
        if (session.p2p->zorp2p_unit() != 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_ClientP2pUnit)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The floor: one small message each way over a plain socket pair to a
// child process that echoes it.
constexpr char kRawChildSwitch[] = "--raw_child=";
constexpr int kRawChildFd = 3;

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
    qmd_bench::RawChannel channel;
    if (!qmd_bench::CreateRawChannel(&channel)) {
        state.SkipWithError("socketpair failed");
        return;
    }
    base::CommandLine command_line{base::FilePath("/proc/self/exe")};
    command_line.AppendArg(std::string(kRawChildSwitch) + std::to_string(kRawChildFd));
    base::LaunchOptions options;
    options.fds_to_remap.push_back({channel.child_fd, kRawChildFd});
    base::Process child = base::LaunchProcess(command_line, options);
    ::close(channel.child_fd);
    if (!child.IsValid()) {
        ::close(channel.parent_fd);
        state.SkipWithError("no echo process");
        return;
    }
    for (auto _ : state) {
        if (!qmd_bench::RawRoundTrips(channel.parent_fd, 48, 1)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::close(channel.parent_fd);
    int exit_code = 0;
    child.WaitForExit(&exit_code);
}
BENCHMARK(BM_RawSocketpairRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    // The echo process of the raw baseline: serve, then end (never benchmark).
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kRawChildSwitch, sizeof(kRawChildSwitch) - 1) == 0) {
            qmd_bench::ServeRawChannel(std::atoi(argv[i] + sizeof(kRawChildSwitch) - 1));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
