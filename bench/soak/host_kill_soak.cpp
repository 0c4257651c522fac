// Host-kill soak: the loopback SDK library loaded as the desktop client
// loads it, the P2P service under a stream of requests from several client
// threads, and its KorvaneHost killed with SIGKILL at random points (seeded)
// again and again. Hosting stays out of process ("enable_close_remote_process"
// false). The ledger: every request answered exactly once, or refused at
// the host's gate (its assertion line: the request was never sent); event 1
// once per kill and how long after the kill it came; what the process holds
// after a warm-up against what it holds at the end.
//
//   qmd_host_kill_soak [--kills=1000] [--threads=4] [--seed=N] [--warmup=20]
//                      [--max_delay_ms=150] [--rss_margin_kib=16384]
//
// Exit status 0 when nothing was lost, answered twice or leaked.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "bench/soak/soak_support.h"
#include "plugin_system/p2p_manager.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

using com::pluginsystem::plugin::P2pManager;
using Clock = std::chrono::steady_clock;

// Requests carry their ledger index as user data; the ledger is allocated
// and touched before the baseline so that it does not count as growth.
constexpr size_t kLedgerSize = size_t(1) << 24;
// Requests in flight (issued, neither answered nor refused), all threads.
constexpr uint64_t kInFlight = 1024;
constexpr const char* kGatePrefix = "ASSERT FAIL @ solution/hostimpl/p2p_plugin_host(";

struct Ledger {
    std::unique_ptr<std::atomic<uint8_t>[]> answers = std::make_unique<std::atomic<uint8_t>[]>(kLedgerSize);
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> twice{0};
    std::atomic<uint64_t> foreign{0};
    std::atomic<uint64_t> not_running{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> other_error{0};
    // The client passes only valid arguments: every assertion line of the
    // P2P host is its gate refusing a request of a host no longer serving.
    std::atomic<uint64_t> gate_refusals{0};
    std::atomic<uint64_t> issued_by_kind[3] = {};
    // The handle of a task the current kernel answers for.
    std::atomic<uint64_t> live_handle{0};

    Ledger() {
        for (size_t i = 0; i < kLedgerSize; ++i) answers[i].store(0, std::memory_order_relaxed);
    }
    void answer(void* user_data, int error_code) {
        const uint64_t id = reinterpret_cast<uintptr_t>(user_data);
        if (id == 0 || id >= kLedgerSize) {
            ++foreign;
            return;
        }
        if (answers[id].fetch_add(1) != 0) {
            ++twice;
            return;
        }
        ++answered;
        if (error_code == 0) {
            ++succeeded;
        } else if (error_code == -4) {
            ++not_running;
        } else {
            ++other_error;
        }
    }
    uint64_t issued() const { return next.load() - 1; }
    uint64_t unanswered() const {
        uint64_t count = 0;
        const uint64_t end = next.load();
        for (uint64_t id = 1; id < end; ++id) count += answers[id].load() == 0;
        return count;
    }
};

Ledger* g_ledger = nullptr;

struct Events {
    std::mutex mutex;
    std::vector<Clock::time_point> host_losses;
    uint64_t bad_data = 0;
    uint64_t other = 0;
    size_t losses() {
        std::lock_guard<std::mutex> lock(mutex);
        return host_losses.size();
    }
};
Events g_events;
std::atomic<P2pManager*> g_service{nullptr};
std::atomic<bool> g_stop{false};

void on_log(PluginSDKLogClass, const char* text, int length) {
    const std::string line(text, static_cast<size_t>(length));
    if (line.rfind(kGatePrefix, 0) == 0) ++g_ledger->gate_refusals;
}

void on_event(int type, const char* data, int length) {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    if (type != 1) {
        ++g_events.other;
        return;
    }
    g_events.host_losses.push_back(Clock::now());
    // The client leaves the lost service alone until it has a new one.
    g_service.store(nullptr);
    if (std::string(data, static_cast<size_t>(length)) != "{\"id\":\"1000\"}\n") ++g_events.bad_data;
}

void on_create(const _AsyncResult* result, unsigned long handle) {
    if (result->error_code == 0 && handle != 0) g_ledger->live_handle.store(handle);
    g_ledger->answer(result->user_data, result->error_code);
}
void on_control(const _AsyncResult* result) {
    g_ledger->answer(result->user_data, result->error_code);
}
void on_tasks_info(const _AsyncResult* result, const _st_TaskInfo*, int) {
    g_ledger->answer(result->user_data, result->error_code);
}

// One client thread: creations the kernel answers from its thread, inside
// the call, or never (they wait for the kill), task controls and queries.
void client(uint64_t seed) {
    std::mt19937_64 random(seed);
    static const char* const kScripts[] = {"thread", "thread", "thread", "sync", "never"};
    uint64_t refusals = 0;
    while (!g_stop.load()) {
        P2pManager* service = g_service.load();
        if (!service) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // A refusing host (killed, its loss not yet handled) is asked again
        // only now and then: the refusals are part of the ledger, not its bulk.
        if (g_ledger->gate_refusals.load() != refusals) {
            refusals = g_ledger->gate_refusals.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Bounded: refusals and answers both end a request.
        const uint64_t open = g_ledger->issued() - g_ledger->answered - g_ledger->gate_refusals;
        if (open > kInFlight) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const uint64_t id = g_ledger->next.fetch_add(1);
        if (id >= kLedgerSize) {
            // The ledger is full: the thread stays (the holdings compare
            // thread counts) but asks nothing more.
            g_ledger->next.fetch_sub(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        void* user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
        const unsigned pick = static_cast<unsigned>(random() % 10);
        if (pick < 5) {
            _st_P2P_CreateInfo info{
                "http://127.0.0.1/soak", "/tmp/soak", "soak", kScripts[random() % 5], id, false, false};
            ++g_ledger->issued_by_kind[0];
            service->zorp2p_create_p2sp_task(&info, &on_create, user_data);
        } else if (pick < 8) {
            ++g_ledger->issued_by_kind[1];
            service->zorp2p_control_task(g_ledger->live_handle.load(), 0, &on_control, user_data);
        } else {
            const uint64_t handle = g_ledger->live_handle.load();
            ++g_ledger->issued_by_kind[2];
            service->zorp2p_get_tasks_info(&handle, 1, &on_tasks_info, user_data);
        }
    }
}

std::string init_text(const qmd_test::TempDir& dir) {
    // No configuration pull: the built-in record serves, and no HTTP worker
    // comes and goes during the run.
    return qmd_test::init_param_with(dir,
                                     {{"enable_close_remote_process", "false"}, {"enable_plugin_update", "false"}});
}

int host_pid() {
    const std::vector<int> hosts = qmd_soak::child_pids("KorvaneHost");
    return hosts.size() == 1 ? hosts[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const qmd_soak::Args args(argc, argv);
    const long kills = args.number("kills", 1000);
    const long threads = args.number("threads", 4);
    const long warmup = std::min(args.number("warmup", 20), kills);
    const long max_delay_ms = args.number("max_delay_ms", 150);
    const long rss_margin_kib = args.number("rss_margin_kib", 16384);
    const uint64_t seed = args.seed();
    std::printf("host-kill soak: %ld kills, %ld client threads, warm-up %ld kills, seed %" PRIu64 "\n", kills, threads,
                warmup, seed);
    std::fflush(stdout);

    Ledger ledger;
    g_ledger = &ledger;
    qmd_test::SdkLibrary library;
    const std::string load_error = library.open(QMD_LOOPBACK_LIBRARY);
    const qmd_test::SdkExports& sdk = library.exports();
    if (!load_error.empty()) {
        std::fprintf(stderr, "cannot load the SDK library: %s\n", load_error.c_str());
        return 1;
    }
    int status = 0;
    const auto fail = [&](const std::string& what) {
        std::printf("FAIL: %s\n", what.c_str());
        status = 1;
    };
    {
        qmd_test::TempDir dir("qmd-soak");
        boost::filesystem::create_directories(dir.file("res/plugins/p2p"));
        for (const char* name : {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"})
            boost::filesystem::copy_file(std::string(QMD_P2P_CLIENT_RESOURCES) + "/" + name,
                                         dir.file(std::string("res/") + name));
        // A sanitizer's helper thread appears with the first thread started.
        // A joined thread can still be listed for a moment after its join,
        // which would count it in the baseline.
        pid_t started_tid = 0;
        std::thread([&started_tid] { started_tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
        qmd_test::all_ended({std::to_string(started_tid)});
        const qmd_soak::Holdings before_init = qmd_soak::Holdings::now();
        if (sdk.init(init_text(dir).c_str(), &on_log, nullptr, &on_event) != 0) {
            std::fprintf(stderr, "plugin_sdk_init failed\n");
            return 1;
        }
        std::vector<std::thread> clients;
        for (long i = 0; i < threads; ++i) clients.emplace_back(client, seed + 1 + static_cast<uint64_t>(i));

        std::mt19937_64 random(seed);
        std::vector<double> latencies_ms;
        qmd_soak::Holdings baseline;
        long done = 0;
        const auto start = Clock::now();
        for (long kill = 0; kill < kills; ++kill) {
            uint64_t address = 0;
            const int code = sdk.get_plugin_service(1000, &address);
            P2pManager* service =
                code == 0 ? com::pluginsystem::base::service_from_packet<P2pManager>(address) : nullptr;
            if (!service) {
                fail("kill " + std::to_string(kill) + ": no P2P service (" + std::to_string(code) + ")");
                break;
            }
            service->zorp2p_init("soak");
            g_service.store(service);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(random() % (static_cast<uint64_t>(max_delay_ms) + 1)));
            const int pid = host_pid();
            if (pid <= 0) {
                fail("kill " + std::to_string(kill) + ": no single host process");
                break;
            }
            const size_t losses = g_events.losses();
            const auto killed_at = Clock::now();
            ::kill(pid, SIGKILL);
            if (!qmd_test::wait_until([&] { return g_events.losses() > losses; })) {
                fail("kill " + std::to_string(kill) + ": no event 1");
                break;
            }
            {
                std::lock_guard<std::mutex> lock(g_events.mutex);
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(g_events.host_losses[losses] - killed_at).count());
            }
            ++done;
            if (done % 100 == 0 && done != kills) {
                std::printf("  %ld kills, %" PRIu64 " requests, RSS %ld KiB\n", done, ledger.issued(),
                            qmd_test::rss_kib());
                std::fflush(stdout);
            }
            // The same point of the cycle at both ends: the host is gone and
            // reaped, no new one is asked for yet, the load goes on.
            if (done == warmup) {
                qmd_test::wait_until([] { return qmd_soak::child_pids().empty(); });
                baseline = qmd_soak::Holdings::now();
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        qmd_soak::Holdings end;
        if (done == kills && warmup > 0) {
            // Descriptors of a lost host's pipes close on the IPC thread.
            qmd_test::wait_until([&] {
                end = qmd_soak::Holdings::now();
                return end.same_counts(baseline);
            });
        }
        g_stop.store(true);
        for (std::thread& thread : clients) thread.join();
        // Log lines (the gate's refusals) arrive on the logic loop.
        const bool settled = qmd_test::wait_until(
            [&] { return ledger.answered + ledger.gate_refusals + ledger.twice >= ledger.issued(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a late second answer still counts
        const uint64_t unanswered = ledger.unanswered();
        sdk.uninit();
        const bool children_gone = qmd_test::wait_until([] { return qmd_soak::child_pids().empty(); });
        const qmd_soak::Holdings after_uninit = qmd_soak::Holdings::now();

        std::lock_guard<std::mutex> lock(g_events.mutex);
        std::printf("kills %ld in %.1f s (%.1f kills/s)\n", done, seconds, done / seconds);
        std::printf("requests issued %" PRIu64 " (create %" PRIu64 ", control %" PRIu64 ", tasks info %" PRIu64 ")\n",
                    ledger.issued(), ledger.issued_by_kind[0].load(), ledger.issued_by_kind[1].load(),
                    ledger.issued_by_kind[2].load());
        std::printf("  answered once %" PRIu64 " (succeeded %" PRIu64 ", -4 not running %" PRIu64
                    ", other codes %" PRIu64 ")\n",
                    ledger.answered.load(), ledger.succeeded.load(), ledger.not_running.load(),
                    ledger.other_error.load());
        std::printf("  refused at the gate (never sent, no callback by design) %" PRIu64 "\n",
                    ledger.gate_refusals.load());
        std::printf("  answered twice %" PRIu64 ", answers with a foreign user data %" PRIu64 "\n", ledger.twice.load(),
                    ledger.foreign.load());
        const int64_t lost = static_cast<int64_t>(unanswered) - static_cast<int64_t>(ledger.gate_refusals.load());
        std::printf("  never answered %" PRId64 " (%" PRIu64 " without an answer, less the refusals)\n", lost,
                    unanswered);
        std::printf("event 1: %zu for %ld kills, %" PRIu64 " with other data, %" PRIu64 " other events\n",
                    g_events.host_losses.size(), done, g_events.bad_data, g_events.other);
        std::printf("kill to event 1: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", qmd_soak::percentile(latencies_ms, 50),
                    qmd_soak::percentile(latencies_ms, 99), qmd_soak::percentile(latencies_ms, 100));
        if (warmup > 0 && done == kills)
            std::printf("after %ld warm-up kills -> end: %s\n", warmup, qmd_soak::compare(baseline, end).c_str());
        std::printf("before init -> after uninit: %s\n", qmd_soak::compare(before_init, after_uninit).c_str());

        if (done != kills) fail("the run stopped early");
        if (!settled) fail("requests still open at the end");
        if (lost != 0) fail("requests never answered");
        if (ledger.twice || ledger.foreign) fail("requests answered twice or with a foreign user data");
        if (g_events.host_losses.size() != static_cast<size_t>(done) || g_events.bad_data || g_events.other)
            fail("not one event 1 per kill");
        if (warmup > 0 && done == kills) {
            if (!end.same_counts(baseline)) fail("descriptors, threads or children changed after the warm-up");
            if (qmd_soak::kRssJudged && end.rss_kib - baseline.rss_kib > rss_margin_kib)
                fail("RSS grew by more than " + std::to_string(rss_margin_kib) + " KiB");
        }
        if (!children_gone) fail("host processes left after uninit");
        if (after_uninit.thread_count() != before_init.thread_count()) fail("threads left after uninit");
    }
    library.close();
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
    return status;
}
