// Helper process for the two-process tests. Modes:
//   echo   accept the invitation, report the descriptors it started with on
//          the bootstrap pipe, then echo every message of each task pipe
//          (bytes and handles) until the bootstrap pipe closes; exit 0.
//   exit   exit with --code at once.
//   sleep  wait until killed.
//   launcher  start --children sleeping children at once, one thread each,
//          that die with this process; then --churn rounds in which four
//          threads each start and end a short-lived one. Prints
//          "alive:<pid>,..." when every sleeping child outlived all that
//          (else "died"), then waits until killed.
#include <signal.h>
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/process.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"
#include "tests/support/ipc_environment.h"

namespace {

std::string OpenDescriptors() {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        if (!out.empty()) out += ",";
        out += e->d_name;
    }
    closedir(dir);
    return out;
}

class Echo {
public:
    explicit Echo(mojo::ScopedMessagePipeHandle bootstrap, base::RepeatingClosure quit)
        : bootstrap_(std::move(bootstrap)),
          quit_(std::move(quit)),
          watcher_(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC) {
        watcher_.Watch(bootstrap_.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                       base::BindRepeating(&Echo::OnBootstrap, base::Unretained(this)));
    }

private:
    struct Task {
        mojo::ScopedMessagePipeHandle pipe;
        std::unique_ptr<mojo::SimpleWatcher> watcher;
    };

    void OnBootstrap(MojoResult result) {
        for (;;) {
            std::vector<uint8_t> payload;
            std::vector<mojo::ScopedHandle> handles;
            MojoResult rv = result == MOJO_RESULT_OK ? mojo::ReadMessageRaw(bootstrap_.get(), &payload, &handles, 0)
                                                     : MOJO_RESULT_FAILED_PRECONDITION;
            if (rv == MOJO_RESULT_SHOULD_WAIT) return;
            if (rv != MOJO_RESULT_OK) {
                quit_.Run();
                return;
            }
            if (payload.size() != 12 || handles.size() != 1) continue;
            AddTask(mojo::ScopedMessagePipeHandle::From(std::move(handles[0])));
        }
    }

    void AddTask(mojo::ScopedMessagePipeHandle pipe) {
        int id = next_id_++;
        Task& task = tasks_[id];
        task.pipe = std::move(pipe);
        task.watcher = std::make_unique<mojo::SimpleWatcher>(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
        task.watcher->Watch(task.pipe.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                            base::BindRepeating(&Echo::OnTask, base::Unretained(this), id));
    }

    void OnTask(int id, MojoResult result) {
        Task& task = tasks_[id];
        for (;;) {
            std::vector<uint8_t> payload;
            std::vector<mojo::ScopedHandle> handles;
            MojoResult rv = result == MOJO_RESULT_OK ? mojo::ReadMessageRaw(task.pipe.get(), &payload, &handles, 0)
                                                     : MOJO_RESULT_FAILED_PRECONDITION;
            if (rv == MOJO_RESULT_SHOULD_WAIT) return;
            if (rv != MOJO_RESULT_OK) {
                tasks_.erase(id);
                return;
            }
            std::vector<MojoHandle> raw;
            for (auto& h : handles) raw.push_back(h.release().value());
            mojo::WriteMessageRaw(task.pipe.get(), payload.data(), payload.size(), raw.data(), raw.size(), 0);
        }
    }

    mojo::ScopedMessagePipeHandle bootstrap_;
    base::RepeatingClosure quit_;
    mojo::SimpleWatcher watcher_;
    std::map<int, Task> tasks_;
    int next_id_ = 0;
};

// Runs `work(i)` on `count` threads released together.
template <class Work>
void AtOnce(int count, Work work) {
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return released; });
            }
            work(i);
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
}

int RunLauncher(const std::string& self, int children, int churn) {
    base::LaunchOptions options;
    options.new_process_group = true;
    options.kill_on_parent_death = true;
    std::vector<base::Process> sleeping(static_cast<size_t>(children));
    AtOnce(children, [&](int i) {
        sleeping[static_cast<size_t>(i)] = base::LaunchProcess(std::vector<std::string>{self, "--mode=sleep"}, options);
    });
    for (int round = 0; round < churn; ++round) {
        AtOnce(4, [&](int) {
            base::Process brief =
                base::LaunchProcess(std::vector<std::string>{self, "--mode=exit", "--code=0"}, options);
            brief.WaitForExit(nullptr);
        });
    }
    std::string report = "alive:";
    // One that died with a launch thread that stopped under it is gone
    // within this wait; the others went at the same time.
    base::TimeDelta wait = base::TimeDelta::FromMilliseconds(200);
    for (const base::Process& p : sleeping) {
        if (!p.IsValid() || p.WaitForExitWithTimeout(std::exchange(wait, base::TimeDelta()), nullptr)) {
            report = "died";
            break;
        }
        report += std::to_string(p.Pid()) + ",";
    }
    report += "\n";
    ssize_t ignored = write(1, report.data(), report.size());
    (void)ignored;
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string started_with = OpenDescriptors();
    base::CommandLine::Init(argc, argv);
    const base::CommandLine& cl = *base::CommandLine::ForCurrentProcess();
    const std::string mode = cl.GetSwitchValueASCII("mode");
    if (mode == "exit") return std::atoi(cl.GetSwitchValueASCII("code").c_str());
    if (mode == "sleep") {
        for (;;) pause();
    }
    if (mode == "launcher") {
        return RunLauncher(argv[0], std::atoi(cl.GetSwitchValueASCII("children").c_str()),
                           std::atoi(cl.GetSwitchValueASCII("churn").c_str()));
    }
    if (mode == "deaf") {
        // Deaf to SIGTERM; tells the parent on stdout that it is.
        signal(SIGTERM, SIG_IGN);
        ssize_t ignored = write(1, "deaf\n", 5);
        (void)ignored;
        for (;;) pause();
    }
    if (mode == "leave_deaf_child") {
        // Exits, leaving a child deaf to SIGTERM whose pid goes to stdout.
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, SIG_IGN);
            for (;;) pause();
        }
        const std::string line = std::to_string(child) + "\n";
        ssize_t ignored = write(1, line.data(), line.size());
        (void)ignored;
        return 0;
    }
    if (mode == "term_disposition") {
        // Exit code 1 when SIGTERM came in ignored from the parent.
        struct sigaction current {};
        sigaction(SIGTERM, nullptr, &current);
        return current.sa_handler == SIG_IGN ? 1 : 0;
    }
    base::SingleThreadTaskExecutor main_executor;
    qmd_test::IpcEnvironment ipc;
    mojo::PlatformChannelEndpoint endpoint = mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(cl);
    if (!endpoint.is_valid()) return 3;
    mojo::IncomingInvitation invitation = mojo::IncomingInvitation::Accept(std::move(endpoint));
    mojo::ScopedMessagePipeHandle bootstrap = invitation.ExtractMessagePipe(cl.GetSwitchValueASCII("pipe_name"));
    if (!bootstrap.is_valid()) return 4;
    std::string report = "fds:" + started_with;
    mojo::WriteMessageRaw(bootstrap.get(), report.data(), report.size(), nullptr, 0, 0);
    base::RunLoop loop;
    {
        Echo echo(std::move(bootstrap), loop.QuitClosure());
        loop.Run();
    }
    return 0;
}
