#include "platform/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "platform/base/callback.h"
#include "platform/base/command_line.h"
#include "platform/base/location.h"
#include "platform/base/lock.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/base/sanitizers.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/thread.h"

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
    ~State();
    // Leads its own process group, which ends with it.
    bool group = false;
    // The launch thread that made it, which runs while this lives; -1 for
    // none.
    int launcher = -1;
    bool reaped GUARDED_BY(mu) = false;
    int exit_code GUARDED_BY(mu) = -1;
    // Set once the child is seen to have exited and its group was killed;
    // until then the group is not waited for.
    bool group_killed GUARDED_BY(mu) = false;
    // How long the killed group's members are waited for.
    TimeTicks group_deadline GUARDED_BY(mu);
};

namespace {

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// To the child, or to its whole group; only while the child is not reaped.
int SignalLocked(Process::State* s, int sig) {
    if (s->group) return kill(-s->pid, sig);
    // The pidfd names this child only: a reaped, reused pid is never hit.
    return s->pidfd.is_valid() ? PidfdSendSignal(s->pidfd.get(), sig) : kill(s->pid, sig);
}

// How long the members of a group whose leader has exited are waited for
// once killed: only a process stuck in the kernel takes that long.
constexpr TimeDelta kGroupEndLimit = TimeDelta::FromMilliseconds(2000);

int DecodeStatus(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

// A member of group `pgid` that has not ended. An ended one is a zombie its
// parent has not reaped yet (an orphan's is the system's reaper), holding
// nothing; signal 0 reaches those too, so their state is read.
bool GroupHasLiveMember(pid_t pgid) {
    if (kill(-pgid, 0) != 0) return false;
    DIR* dir = opendir("/proc");
    if (!dir) return true;
    bool live = false;
    char path[64];
    char stat[512];
    while (!live) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        snprintf(path, sizeof(path), "/proc/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, stat, sizeof(stat) - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything.
        const char* fields = strrchr(stat, ')');
        char state = 0;
        int parent = 0, group = 0;
        if (fields && sscanf(fields + 1, " %c %d %d", &state, &parent, &group) == 3 && group == pgid) {
            live = state != 'Z' && state != 'X';
        }
    }
    closedir(dir);
    return live;
}

// Reaps the child when it has exited; true once reaped. A group's leader is
// reaped only once no other member runs (or its wait is over): the
// unreaped leader keeps the group's id, so no other group can be hit.
bool TryReapLocked(Process::State* s) REQUIRES(s->mu) {
    if (s->reaped) return true;
    siginfo_t info{};
    const auto wait = [s, &info](int flags) {
        if (s->pidfd.is_valid()) {
            return waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s->pidfd.get()), &info, flags);
        }
        return waitid(P_PID, static_cast<id_t>(s->pid), &info, flags);
    };
    int rc = wait(WEXITED | WNOHANG | (s->group ? WNOWAIT : 0));
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    if (s->group) {
        // What the child left of its group goes with it. Reaped by someone
        // else (ECHILD: a client that ignores SIGCHLD or reaps every
        // child), its group's id is still held by whatever is left of it.
        if (!s->group_killed) {
            s->group_killed = true;
            s->group_deadline = TimeTicks::Now() + kGroupEndLimit;
            kill(-s->pid, SIGKILL);
        }
        if (GroupHasLiveMember(s->pid) && TimeTicks::Now() < s->group_deadline) return false;
        if (rc == 0) {
            info = siginfo_t{};
            rc = wait(WEXITED | WNOHANG);
        }
    }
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
        bool group_ending = false;
        {
            AutoLock lock(s->mu);
            if (TryReapLocked(s)) {
                if (exit_code) *exit_code = s->exit_code;
                return true;
            }
            group_ending = s->group_killed;
        }
        int wait_ms = -1;
        if (!deadline.is_null()) {
            int64_t left = (deadline - TimeTicks::Now()).InMilliseconds();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        if (group_ending) {
            // The child has exited (its pidfd stays readable): the rest of
            // its group, killed, is looked at again shortly.
            usleep(wait_ms < 0 || wait_ms > 2 ? 2000 : static_cast<useconds_t>(wait_ms) * 1000);
        } else if (s->pidfd.is_valid()) {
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
        int rc = SignalLocked(s, SIGTERM);
        if (rc != 0 && errno != ESRCH) return false;
    }
    if (!wait) return true;
    if (WaitForExitWithTimeout(TimeDelta::FromSeconds(60), nullptr)) return true;
    {
        AutoLock lock(s->mu);
        if (!TryReapLocked(s)) SignalLocked(s, SIGKILL);
    }
    return WaitForExitWithTimeout(TimeDelta::FromSeconds(60), nullptr);
}

bool Process::Kill() const {
    if (!state_) return false;
    State* s = state_.get();
    AutoLock lock(s->mu);
    if (TryReapLocked(s)) return true;
    int rc = SignalLocked(s, SIGKILL);
    return rc == 0 || errno == ESRCH;
}

bool Process::TerminateWithin(TimeDelta grace) const {
    if (!Terminate(0, false)) return false;
    if (WaitForExitWithTimeout(grace, nullptr)) return true;
    if (!Kill()) return false;
    // SIGKILL cannot be caught: the wait ends once the kernel has torn it down.
    return WaitForExit(nullptr);
}

void EndProcessGroupWithThisProcess() {
    int death_signal = 0;
    if (prctl(PR_GET_PDEATHSIG, &death_signal) != 0 || death_signal != SIGKILL || getpgrp() != getpid()) return;
    const pid_t leader = getpid();
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (fork() == 0) {
        // Every signal stays blocked: a SIGTERM to the group leaves the end
        // to the leader. The watcher holds none of the leader's descriptors,
        // so that their peers see the leader's close alone.
        if (prctl(PR_SET_PDEATHSIG, SIGHUP) == 0 && getppid() == leader) {
            syscall(SYS_close_range, 0u, ~0u, 0u);
            sigset_t hup;
            sigemptyset(&hup);
            sigaddset(&hup, SIGHUP);
            int sig = 0;
            while (sigwait(&hup, &sig) != 0) {}
        }
        kill(0, SIGKILL);
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Process LaunchProcess(const CommandLine& cmdline, const LaunchOptions& options) {
    return LaunchProcess(cmdline.argv(), options);
}

namespace {

// What the child of a launch needs, all prepared before the clone: the child
// shares this process's memory and may only make raw system calls.
struct ChildSetup {
    char* const* argv = nullptr;
    const char* const* candidates = nullptr;
    size_t candidate_count = 0;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    const std::pair<int, int>* remap = nullptr;
    int* staged = nullptr;
    size_t nmap = 0;
    int highest = 2;
    int max_fd = 0;
    bool new_process_group = false;
    bool kill_on_parent_death = false;
    pid_t parent = 0;
    // The write end of the pipe on which the child reports why it could not
    // exec (close-on-exec: a successful exec closes it unwritten).
    int error_fd = -1;
};

// The kernel's sigaction: enough to set a disposition to the default.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

// Only raw system calls and plain memory in the child: no sanitizer
// bookkeeping may touch the parent's state from there.
#define QMD_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

QMD_CHILD_CODE long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long rc = syscall(number, a, b, c, d);
    return rc < 0 ? -errno : rc;
}

// Runs in the child, on its own stack, before exec.
QMD_CHILD_CODE int LaunchChild(void* arg) {
    ChildSetup* setup = static_cast<ChildSetup*>(arg);
    // Out of the way of every mapping's target.
    const long error_fd = Sys(SYS_fcntl, setup->error_fd, F_DUPFD_CLOEXEC, setup->highest + 1);
    // Every handler goes back to the default before anything else can
    // arrive: a handler of the parent must not run here. Ignored signals
    // would survive exec and make every child deaf to them.
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
    }
    long err = 0;
    if (setup->new_process_group) err = Sys(SYS_setpgid, 0, 0);
    if (!err && setup->kill_on_parent_death) {
        err = Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone before the request was made.
        if (!err && Sys(SYS_getppid) != setup->parent) err = -ESRCH;
    }
    // Stage sources above every target so that no mapping overwrites
    // another's source.
    for (size_t i = 0; i < setup->nmap && !err; ++i) {
        const long fd = Sys(SYS_fcntl, setup->remap[i].first, F_DUPFD_CLOEXEC, setup->highest + 1);
        if (fd < 0) err = fd;
        setup->staged[i] = static_cast<int>(fd);
    }
    // Nothing else survives exec: descriptors opened without close-on-exec
    // by anyone in this process included.
    if (!err && Sys(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < setup->max_fd; ++fd) Sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
    for (size_t i = 0; i < setup->nmap && !err; ++i) {
        const long rc = Sys(SYS_dup3, setup->staged[i], setup->remap[i].second, 0);
        if (rc < 0) err = rc;
    }
    // Those above every target closed now rather than by the exec: another
    // launch made meanwhile waits for each copy of its error pipe's write
    // end, this child's too.
    if (!err) {
        const long first = setup->highest + 1;
        if (error_fd < 0) {
            Sys(SYS_close_range, first, ~0u, 0);
        } else {
            if (error_fd > first) Sys(SYS_close_range, first, error_fd - 1, 0);
            Sys(SYS_close_range, error_fd + 1, ~0u, 0);
        }
    }
    if (!err && setup->cwd) err = Sys(SYS_chdir, reinterpret_cast<long>(setup->cwd));
    if (!err) {
        const unsigned long none = 0;
        Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof(none));
        err = -ENOENT;
        bool denied = false;
        for (size_t i = 0; i < setup->candidate_count; ++i) {
            err = Sys(SYS_execve, reinterpret_cast<long>(setup->candidates[i]), reinterpret_cast<long>(setup->argv),
                      reinterpret_cast<long>(setup->envp));
            if (err == -EACCES) denied = true;
            // Only a name that is not there, or not ours to run, sends the
            // search on.
            if (err != -ENOENT && err != -ENOTDIR && err != -EACCES) break;
        }
        if (denied && (err == -ENOENT || err == -ENOTDIR)) err = -EACCES;
    }
    const int code = static_cast<int>(-err);
    if (error_fd >= 0) Sys(SYS_write, error_fd, reinterpret_cast<long>(&code), sizeof(code));
    Sys(SYS_exit, 127);
    return 127;
}

// The stack a thread's children start on, kept for its next launch: no
// mapping comes and goes with each (each a wait for the address space that
// the client's other threads and the children's execs share).
class ChildStack {
public:
    static constexpr size_t kSize = 64 * 1024;

    ChildStack() = default;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base_) munmap(base_, kSize);
    }
    // Null when it cannot be mapped.
    char* Get() {
        if (!base_) {
            void* mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mapped != MAP_FAILED) base_ = static_cast<char*>(mapped);
        }
        return base_;
    }

private:
    char* base_ = nullptr;
};

// Starts the child; its pid, or -1. The caller waits until it has exec'd or
// exited (vfork semantics).
pid_t CloneChild(ChildSetup* setup) {
    static thread_local ChildStack stack;
    char* const base = stack.Get();
    if (!base) return -1;
    // No signal may reach the child before it has reset the handlers.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
#ifdef QMD_THREAD_SANITIZER
    // The sanitizer's per-thread state would be shared with the child: it
    // gets a copy of the memory instead.
    const int flags = CLONE_VFORK | SIGCHLD;
#else
    const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif
    const pid_t pid = clone(LaunchChild, base + ChildStack::kSize, flags, setup);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

// The kernel's death signal follows the thread that made the child, not the
// process: such children are made by launch threads of their own, since any
// client thread may end at any time. Each runs while one of the children it
// made may still run (a Process refers to it), so that nothing is left once
// they are gone; several of them let launches made at once run side by side.
class LaunchThreads {
public:
    static LaunchThreads& Get() {
        static LaunchThreads* instance = new LaunchThreads();  // outlives every Process
        return *instance;
    }
    // Runs `task` on a launch thread and takes a user of it: the thread's
    // index, or -1 when none could start and `task` ran inline.
    int RunAndAcquire(OnceClosure task) {
        scoped_refptr<SingleThreadTaskRunner> runner;
        int index = -1;
        Thread* starting = nullptr;
        {
            AutoLock lock(mu_);
            index = PickLocked(true, &starting);
            if (index >= 0) {
                ++launchers_[index].users;
                ++launchers_[index].busy;
                runner = launchers_[index].runner;
            }
        }
        // Started without the lock: launches made at once start their
        // threads side by side.
        if (starting) runner = Start(starting, &index);
        bool ran = false;
        if (runner) {
            PostTaskAndWait(*runner, FROM_HERE,
                            BindOnce(
                                [](OnceClosure* t, bool* r) {
                                    std::move(*t).Run();
                                    *r = true;
                                },
                                &task, &ran));
            AutoLock lock(mu_);
            --launchers_[index].busy;
        }
        if (!ran) std::move(task).Run();
        return index;
    }
    // The last user of a thread stops it.
    void Release(int index) {
        std::unique_ptr<Thread> done;
        {
            AutoLock lock(mu_);
            Launcher& launcher = launchers_[index];
            if (--launcher.users == 0) {
                done = std::move(launcher.thread);
                launcher.runner = nullptr;
            }
        }
        if (done) done->Stop();
    }

private:
    static constexpr int kMaxThreads = 4;
    // Enough to make children on: stacks of the system's size are kept for
    // the next thread only while a few are, and each new one is a mapping
    // and its faults again.
    static constexpr size_t kStackSize = 256 * 1024;

    struct Launcher {
        std::unique_ptr<Thread> thread;
        // Set once the thread runs.
        scoped_refptr<SingleThreadTaskRunner> runner;
        int users = 0;
        // Launches running or queued there, or waiting for it to start.
        int busy = 0;
    };

    // An idle thread, else a new one (`starting`, for the caller to start)
    // when `may_start`, else the least busy running one; -1 when there is
    // none. Waits while the only ones are starting.
    int PickLocked(bool may_start, Thread** starting) REQUIRES(mu_) {
        for (;;) {
            int least = -1, free = -1;
            bool any_starting = false;
            for (int i = 0; i < kMaxThreads; ++i) {
                const Launcher& launcher = launchers_[i];
                if (!launcher.thread) {
                    if (free < 0) free = i;
                    continue;
                }
                if (!launcher.runner) {
                    any_starting = true;
                    continue;
                }
                if (launcher.busy == 0) return i;
                if (least < 0 || launcher.busy < launchers_[least].busy) least = i;
            }
            if (free >= 0 && may_start) {
                launchers_[free].thread = std::make_unique<Thread>("process_launcher");
                *starting = launchers_[free].thread.get();
                return free;
            }
            if (least >= 0 || !any_starting) return least;
            started_.wait(mu_);
        }
    }

    // Starts the thread of `*index`, reserved by this caller: its runner. When
    // it cannot start, the slot goes and `*index` is the least busy running
    // one (-1, none).
    scoped_refptr<SingleThreadTaskRunner> Start(Thread* thread, int* index) {
        const bool started = thread->StartWithOptions(Thread::Options(MessagePumpType::DEFAULT, kStackSize));
        std::unique_ptr<Thread> failed;
        scoped_refptr<SingleThreadTaskRunner> runner;
        {
            AutoLock lock(mu_);
            Launcher& launcher = launchers_[*index];
            if (started) {
                launcher.runner = thread->task_runner();
                runner = launcher.runner;
            } else {
                failed = std::move(launcher.thread);
                launcher = Launcher();
                Thread* unused = nullptr;
                *index = PickLocked(false, &unused);
                if (*index >= 0) {
                    ++launchers_[*index].users;
                    ++launchers_[*index].busy;
                    runner = launchers_[*index].runner;
                }
            }
        }
        started_.notify_all();
        return runner;
    }

    Lock mu_;
    // Signalled whenever a thread has started or failed to.
    std::condition_variable_any started_;
    Launcher launchers_[kMaxThreads] GUARDED_BY(mu_);
};

// A user of a launch thread, handed over to the Process or given back.
struct LauncherUser {
    int index = -1;
    ~LauncherUser() {
        if (index >= 0) LaunchThreads::Get().Release(index);
    }
};

}  // namespace

Process::State::~State() {
    if (launcher >= 0) LaunchThreads::Get().Release(launcher);
}

Process LaunchProcess(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty() || argv[0].empty()) return Process();

    // Everything the child needs is prepared here: it shares this memory and
    // may only make raw system calls.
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
    std::vector<const char*> candidate_paths;
    for (const std::string& c : candidates) candidate_paths.push_back(c.c_str());
    int highest = 2;
    for (const auto& m : options.fds_to_remap) highest = std::max({highest, m.first, m.second});
    std::vector<int> staged(options.fds_to_remap.size(), -1);
    rlimit lim{};

    ChildSetup setup;
    setup.argv = args.data();
    setup.candidates = candidate_paths.data();
    setup.candidate_count = candidate_paths.size();
    setup.envp = environ;
    setup.cwd = options.current_directory.empty() ? nullptr : options.current_directory.c_str();
    setup.remap = options.fds_to_remap.data();
    setup.staged = staged.data();
    setup.nmap = staged.size();
    setup.highest = highest;
    setup.max_fd =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<int>(lim.rlim_cur) : 65536;
    setup.new_process_group = options.new_process_group;
    setup.kill_on_parent_death = options.kill_on_parent_death;
    setup.parent = getpid();

    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) return Process();
    setup.error_fd = error_pipe[1];
    pid_t pid = -1;
    // Released with the Process, or on the way out when there is none.
    LauncherUser launcher;
    if (options.kill_on_parent_death) {
        launcher.index = LaunchThreads::Get().RunAndAcquire(
            BindOnce([](ChildSetup* s, pid_t* out) { *out = CloneChild(s); }, &setup, &pid));
    } else {
        pid = CloneChild(&setup);
    }
    close(error_pipe[1]);
    if (pid < 0) {
        close(error_pipe[0]);
        return Process();
    }

    auto state = std::make_shared<Process::State>();
    state->pid = pid;
    state->group = options.new_process_group;
    state->launcher = std::exchange(launcher.index, -1);
    state->pidfd.reset(PidfdOpen(pid));
    if (state->pidfd.is_valid()) fcntl(state->pidfd.get(), F_SETFD, FD_CLOEXEC);
    // Once the child has closed its copy of the write end (the exec has
    // closed every descriptor it was not given) or written to it; children
    // launched meanwhile hold a copy until their own exec.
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
