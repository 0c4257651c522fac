// HTTP soak: the engine downloads to memory from the loopback server (a
// process of its own) under a steady load from several threads, while the
// server is killed with SIGKILL and started again on the same port at
// random points (seeded). The ledger: every transfer completes exactly once;
// a success carries the whole body, exactly; a failure names a network
// error. What the process holds after a warm-up is compared with the end,
// at rest and once the memory pool's idle blocks are freed (see at_rest).
//
//   qmd_http_soak [--restarts=200] [--threads=4] [--seed=N] [--warmup=10]
//                 [--max_up_ms=1000] [--max_down_ms=20] [--rss_margin_kib=32768]
//                 [--heap_margin_kib=4096]
//
// Exit status 0 when nothing was lost, completed twice, corrupted or leaked.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/http_engine.h"
#include "base/message_loop_manager.h"
#include "bench/http/http_bench_support.h"
#include "bench/soak/soak_support.h"
#include "tests/support/hang_guard.h"
#include "tests/support/http/test_http_server.h"

namespace {

namespace qh = com::pluginsystem::base::http;
namespace messageloop = com::pluginsystem::base::messageloop;
using Clock = std::chrono::steady_clock;

constexpr size_t kLedgerSize = size_t(1) << 21;
constexpr uint64_t kInFlight = 64;
constexpr size_t kMaxBody = 256 << 10;

struct Ledger {
    std::unique_ptr<std::atomic<uint8_t>[]> completions { new std::atomic<uint8_t>[ kLedgerSize ] };
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> twice{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> removed{0};
    std::atomic<uint64_t> wrong_body{0};
    std::mutex mutex;
    std::map<int, uint64_t> failures_by_network_code;

    Ledger() {
        for (size_t i = 0; i < kLedgerSize; ++i) completions[i].store(0, std::memory_order_relaxed);
    }
    uint64_t issued() const { return next.load() - 1 - refused.load(); }
    uint64_t unanswered() const {
        uint64_t count = 0;
        const uint64_t end = next.load();
        for (uint64_t id = 1; id < end; ++id) count += completions[id].load() == 0;
        return count;
    }
};

Ledger* g_ledger = nullptr;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_pause{false};
std::atomic<int> g_port{0};

// A refused add (no transfer started) is marked complete at once: it is not
// waited for.
void issue(qh::HttpEngine& engine, std::mt19937_64& random) {
    const uint64_t id = g_ledger->next.fetch_add(1);
    if (id >= kLedgerSize) {
        g_ledger->next.fetch_sub(1);
        g_stop.store(true);
        return;
    }
    const size_t size = static_cast<size_t>(random() % kMaxBody);
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port.load()) + "/bytes/" + std::to_string(size);
    qh::HttpTaskCallbacks callbacks;
    callbacks.on_complete = [id, size](int, qh::HttpTaskResult result, int http_code, int network_code, int,
                                       std::string body) {
        Ledger& ledger = *g_ledger;
        if (ledger.completions[id].fetch_add(1) != 0) {
            ++ledger.twice;
            return PluginSDK_Succeed;
        }
        ++ledger.completed;
        if (result == qh::HttpTask_Succeed && http_code == 200) {
            ++ledger.succeeded;
            if (body.size() != size || body != qmd_test::http::pattern_bytes(size)) ++ledger.wrong_body;
        } else if (result == qh::HttpTask_Removed) {
            ++ledger.removed;
        } else {
            ++ledger.failed;
            std::lock_guard<std::mutex> lock(ledger.mutex);
            ++ledger.failures_by_network_code[network_code];
        }
        return PluginSDK_Succeed;
    };
    int cookie = -1;
    if (engine.add_download_to_memory_task(url, "", {}, callbacks, &cookie) != 0) {
        ++g_ledger->refused;
        g_ledger->completions[id].store(1);
    }
}

// The process at rest, as it is and after the pool's idle blocks are freed.
struct Rest {
    long rss_as_kept_kib = 0;
    long pool_freed_kib = 0;
    qmd_soak::Holdings held;
    long heap_kib = 0;
};

void client(qh::HttpEngine& engine, uint64_t seed) {
    std::mt19937_64 random(seed);
    while (!g_stop.load()) {
        if (g_pause.load() || g_ledger->issued() - g_ledger->completed.load() > kInFlight) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        issue(engine, random);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const qmd_soak::Args args(argc, argv);
    const long restarts = args.number("restarts", 200);
    const long threads = args.number("threads", 4);
    const long warmup = std::min(args.number("warmup", 10), restarts);
    const long max_up_ms = args.number("max_up_ms", 1000);
    const long max_down_ms = args.number("max_down_ms", 20);
    const long rss_margin_kib = args.number("rss_margin_kib", 32768);
    const long heap_margin_kib = args.number("heap_margin_kib", 4096);
    const uint64_t seed = args.seed();
    std::printf("HTTP soak: %ld server kills and restarts, %ld client threads, warm-up %ld, seed %" PRIu64 "\n",
                restarts, threads, warmup, seed);
    std::fflush(stdout);

    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    messageloop::initialize();
    Ledger ledger;
    g_ledger = &ledger;
    int status = 0;
    const auto fail = [&](const std::string& what) {
        std::printf("FAIL: %s\n", what.c_str());
        status = 1;
    };
    {
        auto server = std::make_unique<qmd_bench::http::ServerProcess>();
        g_port.store(server->port());
        const auto engine = boost::make_shared<qh::HttpEngine>();
        if (engine->init() != 0) {
            std::fprintf(stderr, "engine init failed\n");
            return 1;
        }
        // A transfer to a killed server fails at once (refused) or by its reset.
        engine->set_timeouts(5, 20, 600000);
        std::vector<std::thread> clients;
        for (long i = 0; i < threads; ++i)
            clients.emplace_back(client, std::ref(*engine), seed + 1 + static_cast<uint64_t>(i));

        // At rest: the load paused and every transfer completed. The pool
        // keeps the blocks that transfers dropped, by capacity class, until its
        // sweep (every HttpEngine::kIdleSweepMs, longer than a run), and the
        // allocator keeps freed memory in its arenas: RSS grows with both by
        // design. So the pool's sweep runs here with an age of 1 ms and the
        // heap is trimmed before RSS and the heap's bytes in use are taken; a
        // leak still shows in both. Sockets are not compared: curl's connection
        // cache keeps some open by design.
        const auto at_rest = [&] {
            g_pause.store(true);
            qmd_test::wait_until(
                [&] { return ledger.completed.load() >= ledger.issued() && engine->get_record_count() == 0; });
            Rest rest;
            rest.rss_as_kept_kib = qmd_test::rss_kib();
            // A block goes to the free list at one sweep and is freed at a later.
            long freed_bytes = 0;
            qmd_test::wait_until([&] {
                int freed = 0, kept = 0;
                engine->recycle_memory_pool(1, &freed, &kept);
                freed_bytes += freed;
                return kept == 0;
            });
            rest.pool_freed_kib = freed_bytes >> 10;
            malloc_trim(0);
            rest.held = qmd_soak::Holdings::now();
            rest.heap_kib = qmd_soak::heap_in_use_kib();
            g_pause.store(false);
            return rest;
        };
        std::mt19937_64 random(seed);
        Rest baseline;
        long done = 0;
        std::vector<double> restart_ms;
        const auto start = Clock::now();
        for (long round = 0; round < restarts && !g_stop.load(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % (static_cast<uint64_t>(max_up_ms) + 1)));
            server->kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % (static_cast<uint64_t>(max_down_ms) + 1)));
            const auto restart_begin = Clock::now();
            // The port may still be held a moment by the killed listener.
            std::unique_ptr<qmd_bench::http::ServerProcess> next;
            for (int attempt = 0; attempt < 100; ++attempt) {
                next = std::make_unique<qmd_bench::http::ServerProcess>(g_port.load());
                if (next->port() != 0) break;
                next.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!next) {
                fail("round " + std::to_string(round) + ": the server did not start again on its port");
                break;
            }
            restart_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - restart_begin).count());
            server = std::move(next);
            ++done;
            if (done % 25 == 0 && done != restarts) {
                std::printf("  %ld restarts, %" PRIu64 " transfers, RSS %ld KiB\n", done, ledger.issued(),
                            qmd_test::rss_kib());
                std::fflush(stdout);
            }
            if (done == warmup) baseline = at_rest();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Rest end;
        if (warmup > 0 && done == restarts) end = at_rest();
        g_stop.store(true);
        for (std::thread& thread : clients) thread.join();
        const bool settled = qmd_test::wait_until([&] { return ledger.completed.load() >= ledger.issued(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a late second completion still counts
        const uint64_t unanswered = ledger.unanswered();
        const size_t records = engine->get_record_count();
        engine->uninit();
        server.reset();

        std::printf("server kills and restarts %ld in %.1f s; restart to listening p50 %.1f ms, p99 %.1f ms\n", done,
                    seconds, qmd_soak::percentile(restart_ms, 50), qmd_soak::percentile(restart_ms, 99));
        std::printf("transfers issued %" PRIu64 " (%" PRIu64 " adds refused)\n", ledger.issued(),
                    ledger.refused.load());
        std::printf("  completed once %" PRIu64 ": succeeded %" PRIu64 ", failed %" PRIu64 ", removed %" PRIu64 "\n",
                    ledger.completed.load(), ledger.succeeded.load(), ledger.failed.load(), ledger.removed.load());
        {
            std::lock_guard<std::mutex> lock(ledger.mutex);
            std::printf("  failures by curl code:");
            for (const auto& code : ledger.failures_by_network_code)
                std::printf(" %d x%" PRIu64, code.first, code.second);
            std::printf("\n");
        }
        std::printf("  completed twice %" PRIu64 ", never completed %" PRIu64 ", succeeded with a wrong body %" PRIu64
                    ", records left %zu\n",
                    ledger.twice.load(), unanswered, ledger.wrong_body.load(), records);
        if (warmup > 0 && done == restarts) {
            std::printf(
                "at rest, RSS as kept %ld KiB -> %ld KiB (%+ld KiB), not judged: the pool keeps dropped blocks "
                "until its sweep, the allocator keeps freed memory\n",
                baseline.rss_as_kept_kib, end.rss_as_kept_kib, end.rss_as_kept_kib - baseline.rss_as_kept_kib);
            std::printf(
                "  compared after the pool's sweep with an age of 1 ms (it freed %ld KiB, then %ld KiB) and "
                "malloc_trim:\n",
                baseline.pool_freed_kib, end.pool_freed_kib);
            std::printf("after %ld warm-up restarts -> end: %s\n", warmup,
                        qmd_soak::compare(baseline.held, end.held).c_str());
            if (qmd_soak::kRssJudged)
                std::printf("  heap in use %ld KiB -> %ld KiB (%+ld KiB); margins: heap %ld KiB, RSS %ld KiB\n",
                            baseline.heap_kib, end.heap_kib, end.heap_kib - baseline.heap_kib, heap_margin_kib,
                            rss_margin_kib);
            else
                std::printf("  no margin applied: a sanitizer's allocator serves the heap (LeakSanitizer judges it)\n");
        }

        if (done != restarts) fail("the run stopped early");
        if (!settled || unanswered) fail("transfers never completed");
        if (ledger.twice) fail("transfers completed twice");
        if (ledger.wrong_body) fail("a success with a wrong body");
        if (ledger.succeeded == 0 || ledger.failed == 0) fail("the load did not meet both a live and a dead server");
        if (records != 0) fail("engine records left after every completion");
        if (warmup > 0 && done == restarts) {
            if (!end.held.same_counts(baseline.held, false))
                fail("descriptors, threads or children changed after the warm-up");
            if (end.held.sockets > kInFlight + 16) fail("more sockets open than transfers in flight");
            if (qmd_soak::kRssJudged && end.held.rss_kib - baseline.held.rss_kib > rss_margin_kib)
                fail("RSS grew by more than " + std::to_string(rss_margin_kib) + " KiB");
            if (qmd_soak::kRssJudged && end.heap_kib - baseline.heap_kib > heap_margin_kib)
                fail("the heap in use grew by more than " + std::to_string(heap_margin_kib) + " KiB");
        }
    }
    messageloop::uninitialize();
    curl_global_cleanup();
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
    return status;
}
