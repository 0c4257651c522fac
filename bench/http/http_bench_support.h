// What the HTTP benchmarks share: the loopback server in its own process,
// a plain curl_multi_poll loop with the transfer core's options, and the
// timing of rounds (wall and this process's CPU time, medians).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace qmd_bench::http {

constexpr int kTransfers = 100;

struct Sample {
    double wall_ms;
    double cpu_ms;
};

inline double cpu_ms_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

template <typename F>
Sample measure(F&& body) {
    const double cpu = cpu_ms_now();
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(), cpu_ms_now() - cpu};
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "--rounds N" (at least 15) and "--size BYTES" (else 64 KiB and 1 MiB).
struct BenchArgs {
    int rounds = 15;
    std::vector<size_t> sizes = {size_t(64) << 10, size_t(1) << 20};
};
inline BenchArgs parse_args(int argc, char** argv) {
    BenchArgs args;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) args.rounds = std::max(15, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--size") == 0) args.sizes = {static_cast<size_t>(std::atol(argv[i + 1]))};
    }
    return args;
}

// What both programs set up around their rounds: no SIGPIPE, libcurl's
// global state for the whole run.
struct CurlProcess {
    CurlProcess() {
        signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_ALL);
    }
    ~CurlProcess() { curl_global_cleanup(); }
};

// Medians of the two sides' wall and CPU time.
struct Medians {
    double first_wall, second_wall, first_cpu, second_cpu;
};

// A few warm-up rounds of each (connections, handles, pooled blocks: the
// pool settles over a few rounds), then |rounds| measured rounds, each side
// first in every other one.
template <typename First, typename Second>
Medians interleave(int rounds, First&& first, Second&& second) {
    for (int i = 0; i < 3; ++i) {
        first();
        second();
    }
    std::vector<double> first_wall, first_cpu, second_wall, second_cpu;
    const auto run = [](auto& body, std::vector<double>& wall, std::vector<double>& cpu) {
        const Sample s = measure(body);
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            run(first, first_wall, first_cpu);
            run(second, second_wall, second_cpu);
        } else {
            run(second, second_wall, second_cpu);
            run(first, first_wall, first_cpu);
        }
    }
    return {median(first_wall), median(second_wall), median(first_cpu), median(second_cpu)};
}

// The table both benchmarks print: one row per body size, the two sides'
// medians and their ratios.
inline void print_table_head(const char* title, const char* first, const char* second, int rounds) {
    std::printf("%d concurrent downloads to memory%s, %d interleaved rounds, medians\n", kTransfers, title, rounds);
    const std::string first_wall = std::string(first) + " wall", second_wall = std::string(second) + " wall";
    const std::string first_cpu = std::string(first) + " cpu", second_cpu = std::string(second) + " cpu";
    std::printf("%-13s %12s %12s %12s %12s %8s %8s\n", "body", first_wall.c_str(), second_wall.c_str(),
                first_cpu.c_str(), second_cpu.c_str(), "wall x", "cpu x");
}
inline void print_row(const std::string& label, double first_wall, double second_wall, double first_cpu,
                      double second_cpu) {
    std::printf("%-13s %10.2fms %10.2fms %10.2fms %10.2fms %8.3f %8.3f\n", label.c_str(), first_wall, second_wall,
                first_cpu, second_cpu, first_wall / second_wall, first_cpu / second_cpu);
}
inline std::string size_label(size_t size) {
    return std::to_string(size >> 10) + "KiB";
}

// The server process: its port comes on its first output line; it ends
// when its standard input closes. Given a port, it listens there (a restart
// in a killed server's place) and a failed start leaves port() 0.
class ServerProcess {
public:
    explicit ServerProcess(int port = 0) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        const std::string port_switch = "--port=" + std::to_string(port);
        _pid = fork();
        if (_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(QMD_TEST_HTTP_SERVER, QMD_TEST_HTTP_SERVER, port_switch.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        _stdin = to_child[1];
        FILE* out = fdopen(from_child[0], "r");
        if (!out || std::fscanf(out, "%d", &_port) != 1) {
            _port = 0;
            if (port == 0) {
                std::fprintf(stderr, "server did not start\n");
                std::exit(1);
            }
        }
        if (out) std::fclose(out);
    }
    ~ServerProcess() {
        close(_stdin);
        if (_pid > 0) {
            int status = 0;
            waitpid(_pid, &status, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    int port() const { return _port; }
    // SIGKILL, and the process reaped.
    void kill() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }
    // The server's answer of |size| bytes.
    std::string bytes_url(size_t size) const {
        return "http://127.0.0.1:" + std::to_string(_port) + "/bytes/" + std::to_string(size);
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

// What a hand-written loop does with the same options: one multi handle on
// a thread of its own, reused easy handles, bodies appended to strings it
// keeps and reserves once, each finished transfer handed to the waiting
// caller.
class PlainLoop {
public:
    PlainLoop() : _multi(curl_multi_init()) {
        for (int i = 0; i < kTransfers; ++i) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 128L);
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &PlainLoop::progress);
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &PlainLoop::header);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PlainLoop::write);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &_bodies[i]);
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 12L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT, 36L);
            _easies.push_back(easy);
        }
    }
    ~PlainLoop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closing = true;
        }
        _changed.notify_all();
        _thread.join();
        for (CURL* easy : _easies) curl_easy_cleanup(easy);
        curl_multi_cleanup(_multi);
    }
    void round(const std::string& url, size_t size) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _url = url;
            _size = size;
            _go = true;
        }
        _changed.notify_all();
        for (int i = 0; i < kTransfers; ++i) {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return !_done.empty(); });
            const Done done = _done.front();
            _done.pop_front();
            if (done.result != CURLE_OK || done.body_size != size) {
                std::fprintf(stderr, "plain transfer failed: %d\n", done.result);
                std::exit(1);
            }
        }
    }

private:
    struct Done {
        int result;
        size_t body_size;
    };

    void run() {
        for (;;) {
            std::string url;
            size_t size = 0;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _changed.wait(lock, [this] { return _closing || _go; });
                if (_closing) return;
                _go = false;
                url = _url;
                size = _size;
            }
            transfer(url, size);
        }
    }

    void transfer(const std::string& url, size_t size) {
        for (int i = 0; i < kTransfers; ++i) {
            _bodies[i].clear();
            // Reserved ahead of libcurl's per-transfer download buffers, not
            // grown as data comes: the buffers freed at each transfer's end
            // then stay below the kept bodies for the next round, not on the
            // heap's top that free() trims and the next round faults back in.
            _bodies[i].reserve(size);
            curl_easy_setopt(_easies[i], CURLOPT_URL, url.c_str());
            curl_multi_add_handle(_multi, _easies[i]);
        }
        int running = kTransfers;
        int done = 0;
        while (done < kTransfers) {
            curl_multi_perform(_multi, &running);
            if (running > 0) curl_multi_poll(_multi, nullptr, 0, 15, nullptr);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                const int result = message->data.result;
                curl_multi_remove_handle(_multi, easy);
                const size_t index = std::find(_easies.begin(), _easies.end(), easy) - _easies.begin();
                const size_t body_size = index < _easies.size() ? _bodies[index].size() : 0;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _done.push_back({result, body_size});
                }
                _changed.notify_all();
                ++done;
            }
        }
    }

    static size_t write(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    static size_t header(char*, size_t size, size_t count, void*) { return size * count; }
    static int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

    CURLM* _multi;
    std::vector<CURL*> _easies;
    std::string _bodies[kTransfers];

    std::mutex _mutex;
    std::condition_variable _changed;
    bool _closing = false;
    bool _go = false;
    std::string _url;
    size_t _size = 0;
    std::deque<Done> _done;
    // Touches the handles only once a round has been asked for.
    std::thread _thread{[this] { run(); }};
};

}  // namespace qmd_bench::http
