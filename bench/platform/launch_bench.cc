// Starting a program from a client-sized process: base::LaunchProcess
// against posix_spawn of the same trivial program, both waited for. The
// process carries about 20 MB of touched memory and a few idle threads, as a
// desktop client does: what a launch that copies the process pays for.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/process.h"

extern char** environ;

namespace {

class ClientBallast {
public:
    ClientBallast() : memory_(20u << 20) {
        std::memset(memory_.data(), 1, memory_.size());
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_; });
            });
        }
    }
    ~ClientBallast() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    std::vector<char> memory_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

ClientBallast& ballast() {
    static ClientBallast instance;
    return instance;
}

void BM_LaunchProcess(benchmark::State& state, bool host_options) {
    ballast();
    base::LaunchOptions options;
    options.new_process_group = host_options;
    options.kill_on_parent_death = host_options;
    const std::vector<std::string> argv{QMD_TRIVIAL_CHILD};
    for (auto _ : state) {
        base::Process process = base::LaunchProcess(argv, options);
        if (!process.IsValid() || !process.WaitForExit(nullptr)) {
            state.SkipWithError("launch failed");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_LaunchProcess, plain, false)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK_CAPTURE(BM_LaunchProcess, host, true)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The floor: the C library's spawn of the same program.
void BM_PosixSpawn(benchmark::State& state) {
    ballast();
    char* argv[] = {const_cast<char*>(QMD_TRIVIAL_CHILD), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("spawn failed");
            return;
        }
    }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
