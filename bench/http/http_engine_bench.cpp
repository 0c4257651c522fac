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
    const CurlProcess curl;
    messageloop::initialize();
    int status = 0;
    {
        ServerProcess server;
        print_table_head(" through the engine", "engine", "plain", args.rounds);
        for (size_t size : args.sizes) {
            const std::string url = server.bytes_url(size);
            // A fresh pair per size: their first round is the cold one.
            EngineLoop engine;
            PlainLoop plain;
            const Sample engine_cold = measure([&] { engine.round(url, size); });
            const Sample plain_cold = measure([&] { plain.round(url, size); });
            print_row(size_label(size) + " cold", engine_cold.wall_ms, plain_cold.wall_ms, engine_cold.cpu_ms,
                      plain_cold.cpu_ms);
            const Medians m = interleave(
                args.rounds, [&] { engine.round(url, size); }, [&] { plain.round(url, size); });
            print_row(size_label(size) + " warm", m.first_wall, m.second_wall, m.first_cpu, m.second_cpu);
            if (m.first_wall / m.second_wall > 1.2 || m.first_cpu / m.second_cpu > 1.5) status = 2;
        }
    }
    messageloop::uninitialize();
    return status;
}
