#include "platform/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/command_line.h"
#include "platform/base/lock.h"
#include "platform/base/scoped_fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace base {

struct Process::State {
    pid_t pid = 0;
    ScopedFD pidfd;
    Lock mu;
    bool reaped GUARDED_BY(mu) = false;
    int exit_code GUARDED_BY(mu) = -1;
};

namespace {

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int DecodeStatus(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

// Reaps the child when it has exited; true once reaped.
bool TryReapLocked(Process::State* s) REQUIRES(s->mu) {
    if (s->reaped) return true;
    siginfo_t info{};
    int rc;
    if (s->pidfd.is_valid()) {
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s->pidfd.get()), &info, WEXITED | WNOHANG);
    } else {
        rc = waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOHANG);
    }
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    s->reaped = true;
    // ECHILD: someone else reaped it; the code is unknown.
    s->exit_code = rc == 0 ? DecodeStatus(info) : -1;
    return true;
}

}  // namespace

ProcessId GetCurrentProcId() {
    return getpid();
}

Process::~Process() = default;

ProcessId Process::Pid() const {
    return state_ ? state_->pid : 0;
}

void Process::Close() {
    state_.reset();
}

bool Process::HasExited() const {
    if (!state_) return false;
    AutoLock lock(state_->mu);
    return TryReapLocked(state_.get());
}

bool Process::WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const {
    if (!state_) return false;
    State* s = state_.get();
    TimeTicks deadline = timeout.is_max() ? TimeTicks() : TimeTicks::Now() + timeout;
    for (;;) {
        {
            AutoLock lock(s->mu);
            if (TryReapLocked(s)) {
                if (exit_code) *exit_code = s->exit_code;
                return true;
            }
        }
        int wait_ms = -1;
        if (!deadline.is_null()) {
            int64_t left = (deadline - TimeTicks::Now()).InMilliseconds();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        if (s->pidfd.is_valid()) {
            // Readable once the child has exited; reaping stays under mu.
            pollfd p{s->pidfd.get(), POLLIN, 0};
            int rc = poll(&p, 1, wait_ms);
            if (rc < 0 && errno != EINTR) return false;
        } else {
            usleep(wait_ms < 0 || wait_ms > 10 ? 10000 : static_cast<useconds_t>(wait_ms) * 1000);
        }
    }
}

bool Process::WaitForExit(int* exit_code) const {
    return WaitForExitWithTimeout(TimeDelta::Max(), exit_code);
}

bool Process::Terminate(int, bool wait) const {
    if (!state_) return false;
    State* s = state_.get();
    {
        AutoLock lock(s->mu);
        if (TryReapLocked(s)) return true;
        // The pidfd names this child only: a reaped, reused pid is never hit.
        int rc = s->pidfd.is_valid() ? PidfdSendSignal(s->pidfd.get(), SIGTERM) : kill(s->pid, SIGTERM);
        if (rc != 0 && errno != ESRCH) return false;
    }
    if (!wait) return true;
    if (WaitForExitWithTimeout(TimeDelta::FromSeconds(60), nullptr)) return true;
    {
        AutoLock lock(s->mu);
        if (!TryReapLocked(s)) {
            if (s->pidfd.is_valid()) {
                PidfdSendSignal(s->pidfd.get(), SIGKILL);
            } else {
                kill(s->pid, SIGKILL);
            }
        }
    }
    return WaitForExitWithTimeout(TimeDelta::FromSeconds(60), nullptr);
}

bool Process::Kill() const {
    if (!state_) return false;
    State* s = state_.get();
    AutoLock lock(s->mu);
    if (TryReapLocked(s)) return true;
    int rc = s->pidfd.is_valid() ? PidfdSendSignal(s->pidfd.get(), SIGKILL) : kill(s->pid, SIGKILL);
    return rc == 0 || errno == ESRCH;
}

bool Process::TerminateWithin(TimeDelta grace) const {
    if (!Terminate(0, false)) return false;
    if (WaitForExitWithTimeout(grace, nullptr)) return true;
    if (!Kill()) return false;
    // SIGKILL cannot be caught: the wait ends once the kernel has torn it down.
    return WaitForExit(nullptr);
}

Process LaunchProcess(const CommandLine& cmdline, const LaunchOptions& options) {
    return LaunchProcess(cmdline.argv(), options);
}

Process LaunchProcess(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty() || argv[0].empty()) return Process();

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A bare name is looked up here, as execvp would, since the child may
    // not: every candidate is tried in order with execve.
    std::vector<std::string> candidates;
    if (argv[0].find('/') == std::string::npos) {
        const char* path = getenv("PATH");
        const std::string dirs = path ? path : "/bin:/usr/bin";
        for (size_t start = 0;;) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            // An empty entry means the current directory.
            const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
            candidates.push_back(dir + "/" + argv[0]);
            if (end == dirs.size()) break;
            start = end + 1;
        }
    } else {
        candidates.push_back(argv[0]);
    }
    const char* cwd = options.current_directory.empty() ? nullptr : options.current_directory.c_str();
    int highest = 2;
    for (const auto& m : options.fds_to_remap) highest = std::max({highest, m.first, m.second});
    const size_t nmap = options.fds_to_remap.size();
    std::vector<int> staged(nmap, -1);
    rlimit lim{};
    const int max_fd =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<int>(lim.rlim_cur) : 65536;

    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) return Process();

    pid_t pid = fork();
    if (pid < 0) {
        close(error_pipe[0]);
        close(error_pipe[1]);
        return Process();
    }
    if (pid == 0) {
        // Child.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        // Ignored signals survive exec: a parent that ignores SIGTERM would
        // otherwise make every child deaf to it.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            signal(sig, SIG_DFL);
        }
        int err = 0;
        // Stage sources above every target so that no mapping overwrites
        // another's source.
        for (size_t i = 0; i < nmap && !err; ++i) {
            staged[i] = fcntl(options.fds_to_remap[i].first, F_DUPFD_CLOEXEC, highest + 1);
            if (staged[i] < 0) err = errno;
        }
        // Nothing else survives exec: descriptors opened without
        // close-on-exec by anyone in this process included.
        if (!err && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        for (size_t i = 0; i < nmap && !err; ++i) {
            if (dup2(staged[i], options.fds_to_remap[i].second) < 0) err = errno;
        }
        if (!err && cwd && chdir(cwd) != 0) err = errno;
        if (!err) {
            err = ENOENT;
            bool denied = false;
            for (const std::string& candidate : candidates) {
                execve(candidate.c_str(), args.data(), environ);
                err = errno;
                if (err == EACCES) denied = true;
                // Only a name that is not there, or not ours to run, sends
                // the search on.
                if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
            }
            if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
        }
        ssize_t ignored = write(error_pipe[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }

    close(error_pipe[1]);
    auto state = std::make_shared<Process::State>();
    state->pid = pid;
    state->pidfd.reset(PidfdOpen(pid));
    if (state->pidfd.is_valid()) fcntl(state->pidfd.get(), F_SETFD, FD_CLOEXEC);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(error_pipe[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    close(error_pipe[0]);
    Process process(state);
    if (n > 0) {
        // exec failed: reap the child and report no process.
        process.WaitForExit(nullptr);
        return Process();
    }
    if (options.wait) process.WaitForExit(nullptr);
    return process;
}

}  // namespace base
