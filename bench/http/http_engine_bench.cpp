// 100 concurrent downloads to memory through HttpEngine (records, worker
// thread, handlers posted to the transfer loop, bodies copied out of pooled
// blocks for the caller) against a plain curl_multi_poll loop with the same
// options. The server runs in its own process; warm rounds interleave the
// two, and a cold first round of each (new connections, new handles) is
// reported apart. Medians of wall and CPU time (this process only).
#include <atomic>

#include <boost/make_shared.hpp>

#include "base/http_engine.h"
#include "base/message_loop_manager.h"
#include "bench/http/http_bench_support.h"

namespace {

namespace qh = com::pluginsystem::base::http;
namespace messageloop = com::pluginsystem::base::messageloop;
using namespace qmd_bench::http;

class EngineLoop {
public:
    EngineLoop() : _engine(boost::make_shared<qh::HttpEngine>()) {
        if (_engine->init() != 0) {
            std::fprintf(stderr, "engine init failed\n");
            std::exit(1);
        }
        // One run for the whole benchmark: its connections stay warm.
        _engine->set_timeouts(12, 36, 600000);
        _callbacks.on_complete = [this](int, qh::HttpTaskResult result, int, int network_code, int, std::string body) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (result != qh::HttpTask_Succeed || body.size() != _size) {
                    std::fprintf(stderr, "engine transfer failed: %d %d\n", result, network_code);
                    std::exit(1);
                }
                ++_done;
            }
            _changed.notify_all();
            return PluginSDK_Succeed;
        };
    }
    ~EngineLoop() { _engine->uninit(); }
    void round(const std::string& url, size_t size) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _size = size;
            _done = 0;
        }
        for (int i = 0; i < kTransfers; ++i) {
            int cookie = -1;
            if (_engine->add_download_to_memory_task(url, "", {}, _callbacks, &cookie) != 0) std::exit(1);
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _done == kTransfers; });
    }

private:
    boost::shared_ptr<qh::HttpEngine> _engine;
    qh::HttpTaskCallbacks _callbacks;
    std::mutex _mutex;
    std::condition_variable _changed;
    size_t _size = 0;
    int _done = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args = parse_args(argc, argv);
    const int rounds = args.rounds;
    const std::vector<size_t>& sizes = args.sizes;
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    messageloop::initialize();
    int status = 0;
    {
        ServerProcess server;
        std::printf("%d concurrent downloads to memory through the engine, %d interleaved rounds, medians\n",
                    kTransfers, rounds);
        std::printf("%-13s %12s %12s %12s %12s %8s %8s\n", "body", "engine wall", "plain wall", "engine cpu",
                    "plain cpu", "wall x", "cpu x");
        for (size_t size : sizes) {
            const std::string url =
                "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/" + std::to_string(size);
            const std::string label = std::to_string(size >> 10) + "KiB";
            // A fresh pair per size: their first round is the cold one.
            EngineLoop engine;
            PlainLoop plain;
            const Sample engine_cold = measure([&] { engine.round(url, size); });
            const Sample plain_cold = measure([&] { plain.round(url, size); });
            std::printf("%-13s %10.2fms %10.2fms %10.2fms %10.2fms %8.3f %8.3f\n", (label + " cold").c_str(),
                        engine_cold.wall_ms, plain_cold.wall_ms, engine_cold.cpu_ms, plain_cold.cpu_ms,
                        engine_cold.wall_ms / plain_cold.wall_ms, engine_cold.cpu_ms / plain_cold.cpu_ms);
            const Medians m = interleave(
                rounds, [&] { engine.round(url, size); }, [&] { plain.round(url, size); });
            const double ew = m.first_wall, pw = m.second_wall, ec = m.first_cpu, pc = m.second_cpu;
            std::printf("%-13s %10.2fms %10.2fms %10.2fms %10.2fms %8.3f %8.3f\n", (label + " warm").c_str(), ew, pw,
                        ec, pc, ew / pw, ec / pc);
            if (ew / pw > 1.2 || ec / pc > 1.5) status = 2;
        }
    }
    messageloop::uninitialize();
    curl_global_cleanup();
    return status;
}
