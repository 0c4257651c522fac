// 100 concurrent downloads to memory over warm loopback connections: the
// curl loop (with its command queue, pooled handles and pooled bodies)
// against a plain curl_multi_poll loop that sets the same options. Both
// deliver each finished body to the waiting caller on another thread, so
// the two do the same observable work. The server runs in its own process;
// the rounds interleave the two loops and the medians of wall and CPU time
// (this process only) are reported.
#include <boost/make_shared.hpp>

#include "base/http_curl_cmd.h"
#include "bench/http/http_bench_support.h"
#include "tests/support/http/loop_harness.h"

namespace {

namespace qh = com::pluginsystem::base::http;
using namespace qmd_bench::http;
using qmd_test::http::LoopHarness;

class CurlLoop {
public:
    CurlLoop() : _harness(0, false) {
        // One run for the whole benchmark: its connections stay warm.
        _harness.task().set_timeout(12, 36, 600000);
    }
    void round(const std::string& url, size_t size) {
        std::vector<int> cookies;
        for (int i = 0; i < kTransfers; ++i) {
            auto cmd =
                boost::make_shared<qh::AddTransTaskDownloadToMemoryCmd>(++_cookie, url, "", std::vector<std::string>{});
            cookies.push_back(cmd->_cookie);
            _harness.post(cmd);
        }
        for (int cookie : cookies) {
            const qmd_test::http::Completion done = _harness.wait(cookie);
            if (done.result != 0 || done.body_size != size) {
                std::fprintf(stderr, "curl loop transfer failed: %d %d\n", done.result, done.network_code);
                std::exit(1);
            }
        }
    }

private:
    LoopHarness _harness;
    int _cookie = 1;
};

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args = parse_args(argc, argv);
    const int rounds = args.rounds;
    const std::vector<size_t>& sizes = args.sizes;
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    int status = 0;
    {
        ServerProcess server;
        CurlLoop curl_loop;
        PlainLoop plain_loop;
        std::printf("%d concurrent downloads to memory, %d interleaved rounds, medians\n", kTransfers, rounds);
        std::printf("%-8s %12s %12s %12s %12s %8s %8s\n", "body", "loop wall", "plain wall", "loop cpu", "plain cpu",
                    "wall x", "cpu x");
        for (size_t size : sizes) {
            const std::string url =
                "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/" + std::to_string(size);
            const Medians m = interleave(
                rounds, [&] { curl_loop.round(url, size); }, [&] { plain_loop.round(url, size); });
            const double lw = m.first_wall, pw = m.second_wall, lc = m.first_cpu, pc = m.second_cpu;
            std::printf("%-8s %10.2fms %10.2fms %10.2fms %10.2fms %8.3f %8.3f\n",
                        (std::to_string(size >> 10) + "KiB").c_str(), lw, pw, lc, pc, lw / pw, lc / pc);
            if (lw / pw > 1.1) status = 2;
        }
    }
    curl_global_cleanup();
    return status;
}
