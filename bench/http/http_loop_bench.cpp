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
    const CurlProcess curl;
    int status = 0;
    {
        ServerProcess server;
        CurlLoop curl_loop;
        PlainLoop plain_loop;
        print_table_head("", "loop", "plain", args.rounds);
        for (size_t size : args.sizes) {
            const std::string url = server.bytes_url(size);
            const Medians m = interleave(
                args.rounds, [&] { curl_loop.round(url, size); }, [&] { plain_loop.round(url, size); });
            print_row(size_label(size), m.first_wall, m.second_wall, m.first_cpu, m.second_cpu);
            if (m.first_wall / m.second_wall > 1.1) status = 2;
        }
    }
    return status;
}
