// KorvaneHost serving the stand-in P2P kernel, and clients of the loopback
// SDK library through the C interface, each figure with its physical floor:
// - host cold start (launch to the first zorp2p_unit reply) against a
//   trivial program launched by the same driver; load and exit likewise;
// - the client's cold start (plugin_sdk_get_plugin_service until the first
//   synchronous call returns) against fork and exec of a trivial C program
//   from the same client; four plugins' hosts requested at once from four
//   threads against one;
// - the client's synchronous query against a 64-byte blocking request and
//   reply over a socket pair to a child process; its asynchronous call to
//   the callback against the same with a reader thread handing the reply
//   to the waiting thread; four client threads against four such floors.
#include "mojom/plugin.mojom.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

double seconds_since(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

constexpr int kReplyFd = 3;

// One start of the trivial program, timed until its first byte: `start`
// launches it answering on the descriptor it is given (as kReplyFd) and
// returns what waits for its exit. False when it did not answer.
template <class Start>
bool time_trivial_reply(benchmark::State& state, Start start) {
    const auto begin = std::chrono::steady_clock::now();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    auto wait = start(fds[1]);
    ::close(fds[1]);
    char byte = 0;
    const bool replied = ::read(fds[0], &byte, 1) == 1;
    state.SetIterationTime(seconds_since(begin));
    ::close(fds[0]);
    wait();
    return replied;
}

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
// trivial program that answers one byte over a socket pair; and the same
// program with the C++ runtime loaded, the share of any C++ program.
void BM_TrivialColdStart(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        const bool replied = time_trivial_reply(state, [program](int fd) {
            base::CommandLine command_line{base::FilePath(program)};
            command_line.AppendArg("--reply_fd=" + std::to_string(kReplyFd));
            base::LaunchOptions options;
            options.fds_to_remap.push_back({fd, kReplyFd});
            auto child = std::make_shared<base::Process>(base::LaunchProcess(command_line, options));
            return [child] {
                if (child->IsValid()) child->WaitForExit(nullptr);
            };
        });
        if (!replied) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_TrivialColdStart, trivial, QMD_TRIVIAL_CHILD)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_TrivialColdStart, cxx_runtime, QMD_TRIVIAL_CHILD_CXX_RUNTIME)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// Loading and ending a program given no arguments (KorvaneHost refuses to
// start without its switches): wall time, and the page faults the child took.
void BM_LoadAndExit(benchmark::State& state, std::string program) {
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
BENCHMARK_CAPTURE(BM_LoadAndExit, host, qmd_test::korvane_host_path())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK_CAPTURE(BM_LoadAndExit, trivial, QMD_TRIVIAL_CHILD)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
// The trivial program linked with the C++ runtime: its load is part of every
// C++ program's start.
BENCHMARK_CAPTURE(BM_LoadAndExit, cxx_runtime, QMD_TRIVIAL_CHILD_CXX_RUNTIME)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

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

// A dlopen client of the loopback library that starts the library afresh
// for each measurement: what a client's first requests cost. Its resources
// are copied once.
struct FreshClient {
    FreshClient(const std::string& resources, const std::vector<std::string>& files) {
        if (!library.open(QMD_LOOPBACK_LIBRARY).empty()) return;
        for (const std::string& name : files) {
            boost::filesystem::create_directories(boost::filesystem::path(dir.file("res/" + name)).parent_path());
            boost::filesystem::copy_file(resources + "/" + name, dir.file("res/" + name));
        }
        ready = true;
    }
    ~FreshClient() { library.close(); }
    bool init() { return ready && sdk.init(qmd_test::init_param(dir).c_str(), nullptr, nullptr, nullptr) == 0; }

    qmd_test::SdkLibrary library;
    const qmd_test::SdkExports& sdk = library.exports();
    qmd_test::TempDir dir{"qmd-bench"};
    bool ready = false;
};

// Cold start through the C interface: plugin_sdk_get_plugin_service(1000)
// until the first synchronous call (zorp2p_unit) has returned.
void BM_ClientColdStart(benchmark::State& state) {
    FreshClient client(QMD_P2P_CLIENT_RESOURCES, {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"});
    for (auto _ : state) {
        if (!client.init()) {
            state.SkipWithError("init failed");
            break;
        }
        const auto begin = std::chrono::steady_clock::now();
        uint64_t address = 0;
        auto* p2p = client.sdk.get_plugin_service(1000, &address) == 0
                        ? com::pluginsystem::base::service_from_packet<com::pluginsystem::plugin::P2pManager>(address)
                        : nullptr;
        // Whatever it answers: the kernel is not started, and its refusal
        // is the host's reply as much as a result would be.
        if (p2p) p2p->zorp2p_unit();
        const bool answered = p2p != nullptr;
        state.SetIterationTime(seconds_since(begin));
        client.sdk.uninit();
        if (!answered) {
            state.SkipWithError("no P2P service");
            break;
        }
    }
}
BENCHMARK(BM_ClientColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Its floor: fork and exec of a trivial C program from the same client (the
// library initialised, its threads running), until the program's first byte.
void BM_ClientForkExecTrivial(benchmark::State& state) {
    FreshClient client(QMD_P2P_CLIENT_RESOURCES, {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"});
    if (!client.init()) {
        state.SkipWithError("init failed");
        return;
    }
    const std::string reply_switch = "--reply_fd=" + std::to_string(kReplyFd);
    for (auto _ : state) {
        const bool replied = time_trivial_reply(state, [&reply_switch](int fd) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(fd, kReplyFd);
                char* argv[] = {const_cast<char*>(QMD_TRIVIAL_CHILD), const_cast<char*>(reply_switch.c_str()), nullptr};
                ::execv(argv[0], argv);
                ::_exit(127);
            }
            return [pid] {
                int status = 0;
                if (pid > 0) ::waitpid(pid, &status, 0);
            };
        });
        if (!replied) {
            state.SkipWithError("no reply");
            break;
        }
    }
    client.sdk.uninit();
}
BENCHMARK(BM_ClientForkExecTrivial)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Hosts requested at once: one client thread per plugin calls
// plugin_sdk_get_plugin_service, from the moment all of them are ready until
// the last call has returned. Its floor is the same for the P2P plugin alone.
void BM_ClientHostsAtOnce(benchmark::State& state) {
    const std::vector<int> all{1000, 3, 1003, 1004};
    const std::vector<int> plugins(all.begin(), all.begin() + state.range(0));
    FreshClient client(QMD_FOUR_PLUGIN_RESOURCES,
                       {"KorvaneModuleList.db", "plugins/video/libvideoplayer.so", "plugins/p2p/libzorp2p.so",
                        "plugins/ai/libaiengine.so", "plugins/asr/libasr.so"});
    for (auto _ : state) {
        if (!client.init()) {
            state.SkipWithError("init failed");
            break;
        }
        std::atomic<int> failed{0};
        // Made first, the threads wait on their CPUs for the start: neither
        // their creation nor their exit and join is part of the figure.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::chrono::steady_clock::time_point> returned(plugins.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < plugins.size(); ++i) {
            threads.emplace_back([&client, &failed, &ready, &go, &returned, i, id = plugins[i]] {
                ++ready;
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                uint64_t address = 0;
                if (client.sdk.get_plugin_service(id, &address) != 0) ++failed;
                returned[i] = std::chrono::steady_clock::now();
            });
        }
        while (ready.load() < static_cast<int>(plugins.size())) std::this_thread::yield();
        const auto begin = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (auto& thread : threads) thread.join();
        state.SetIterationTime(
            std::chrono::duration<double>(*std::max_element(returned.begin(), returned.end()) - begin).count());
        client.sdk.uninit();
        if (failed) {
            state.SkipWithError("a service was refused");
            break;
        }
    }
}
BENCHMARK(BM_ClientHostsAtOnce)->Arg(4)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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

// Each of `calls` on a thread of its own, `per_thread` times one after
// another, for every iteration: the rate of all of them together.
void run_on_threads(benchmark::State& state, const std::vector<std::function<bool()>>& calls, uint64_t per_thread) {
    std::atomic<int> failed{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (const auto& call : calls) {
            threads.emplace_back([&call, &failed, per_thread] {
                for (uint64_t i = 0; i < per_thread; ++i) {
                    if (!call()) {
                        ++failed;
                        return;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        if (failed) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls.size() * per_thread));
}

// Four client threads, each with a task of its own, issuing control_task
// calls one after another (each waits for its callback): calls per second.
void BM_ClientFourThreadsAsync(benchmark::State& state) {
    ClientSession& session = client_session();
    if (!session.p2p) {
        state.SkipWithError("no P2P service");
        return;
    }
    struct Caller {
        uint64_t task = 0;
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t answers = 0;
        static void on_created(const _AsyncResult* result, unsigned long task) {
            auto* self = static_cast<Caller*>(result->user_data);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->task = task;
            ++self->answers;
            self->changed.notify_all();
        }
        static void on_controlled(const _AsyncResult* result) {
            auto* self = static_cast<Caller*>(result->user_data);
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->answers;
            self->changed.notify_all();
        }
        bool wait_for(uint64_t count) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, qmd_test::kHangGuard, [&] { return answers >= count; });
        }
    };
    constexpr int kThreads = 4;
    constexpr uint64_t kCallsPerThread = 500;
    Caller callers[kThreads];
    for (Caller& caller : callers) {
        _st_P2P_CreateInfo info{"u", "n", "d", "sync", 0, false, false};
        session.p2p->zorp2p_create_p2sp_task(&info, &Caller::on_created, &caller);
        if (!caller.wait_for(1)) {
            state.SkipWithError("no task");
            return;
        }
    }
    std::vector<std::function<bool()>> calls;
    for (Caller& caller : callers) {
        calls.push_back([&session, &caller] {
            uint64_t expected;
            {
                std::lock_guard<std::mutex> lock(caller.mutex);
                expected = caller.answers + 1;
            }
            session.p2p->zorp2p_control_task(caller.task, 0, &Caller::on_controlled, &caller);
            return caller.wait_for(expected);
        });
    }
    run_on_threads(state, calls, kCallsPerThread);
}
BENCHMARK(BM_ClientFourThreadsAsync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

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

// The floors: 64 bytes each way between this process and a child process
// that echoes them, over a plain socket pair with blocking read and write.
constexpr char kEchoChildSwitch[] = "--echo_child=";
constexpr int kEchoChildFd = 3;
constexpr size_t kMessage = 64;

void serve_echo(int fd) {
    char message[kMessage];
    while (qmd_bench::ReadAll(fd, message, kMessage) && qmd_bench::WriteAll(fd, message, kMessage)) {}
}

// A child process echoing on its own socket pair; ends when the pair closes.
struct EchoChild {
    EchoChild() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        base::CommandLine command_line{base::FilePath("/proc/self/exe")};
        command_line.AppendArg(std::string(kEchoChildSwitch) + std::to_string(kEchoChildFd));
        base::LaunchOptions options;
        options.fds_to_remap.push_back({fds[1], kEchoChildFd});
        process = base::LaunchProcess(command_line, options);
        ::close(fds[1]);
        fd = fds[0];
        if (!process.IsValid()) {
            ::close(fd);
            fd = -1;
        }
    }
    ~EchoChild() {
        if (fd >= 0) ::close(fd);
        if (process.IsValid()) process.WaitForExit(nullptr);
    }
    bool round_trip() {
        char message[kMessage] = {};
        return qmd_bench::WriteAll(fd, message, kMessage) && qmd_bench::ReadAll(fd, message, kMessage);
    }
    base::Process process;
    int fd = -1;
};

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
    EchoChild child;
    if (child.fd < 0) {
        state.SkipWithError("no echo process");
        return;
    }
    for (auto _ : state) {
        if (!child.round_trip()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
}
BENCHMARK(BM_RawSocketpairRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The same round trip with a reader thread that takes the reply and hands it
// to the waiting thread, as an asynchronous call's callback is handed on.
class HandoffChannel {
public:
    explicit HandoffChannel(int fd) : fd_(fd), reader_([this] { read_replies(); }) {}
    ~HandoffChannel() { reader_.join(); }  // ends once the socket closes
    bool round_trip() {
        char message[kMessage] = {};
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t expected = replies_ + 1;
        lock.unlock();
        if (!qmd_bench::WriteAll(fd_, message, kMessage)) return false;
        lock.lock();
        changed_.wait(lock, [&] { return replies_ >= expected || broken_; });
        return !broken_;
    }

private:
    void read_replies() {
        char message[kMessage];
        for (;;) {
            const bool ok = qmd_bench::ReadAll(fd_, message, kMessage);
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok)
                ++replies_;
            else
                broken_ = true;
            changed_.notify_all();
            if (!ok) return;
        }
    }
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t replies_ = 0;
    bool broken_ = false;
    std::thread reader_;
};

void BM_RawHandoffRoundTrip(benchmark::State& state) {
    auto child = std::make_unique<EchoChild>();
    if (child->fd < 0) {
        state.SkipWithError("no echo process");
        return;
    }
    auto channel = std::make_unique<HandoffChannel>(child->fd);
    for (auto _ : state) {
        if (!channel->round_trip()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::shutdown(child->fd, SHUT_RDWR);  // the reader sees the end
    channel.reset();
}
BENCHMARK(BM_RawHandoffRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Four threads, each with its own child process and hand-off channel, as
// many round trips as BM_ClientFourThreadsAsync makes calls.
void BM_RawHandoffFourThreads(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr uint64_t kTripsPerThread = 500;
    std::vector<std::unique_ptr<EchoChild>> children;
    std::vector<std::unique_ptr<HandoffChannel>> channels;
    for (int i = 0; i < kThreads; ++i) {
        children.push_back(std::make_unique<EchoChild>());
        if (children.back()->fd < 0) {
            state.SkipWithError("no echo process");
            return;
        }
        channels.push_back(std::make_unique<HandoffChannel>(children.back()->fd));
    }
    std::vector<std::function<bool()>> calls;
    for (auto& channel : channels) calls.push_back([&channel] { return channel->round_trip(); });
    run_on_threads(state, calls, kTripsPerThread);
    for (auto& child : children) ::shutdown(child->fd, SHUT_RDWR);
    channels.clear();
}
BENCHMARK(BM_RawHandoffFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    // The echo process of the floors: serve, then end (never benchmark).
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kEchoChildSwitch, sizeof(kEchoChildSwitch) - 1) == 0) {
            serve_echo(std::atoi(argv[i] + sizeof(kEchoChildSwitch) - 1));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
