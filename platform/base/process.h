// Launching and watching child processes.
//
// Threading: a Process may be used from several threads at once (one thread
// waiting for the exit while another terminates it). The child is tracked
// through a pidfd, so Terminate never signals a process that was reaped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time.h"

namespace base {

class CommandLine;

using ProcessId = pid_t;
using ProcessHandle = pid_t;
constexpr ProcessHandle kNullProcessHandle = 0;

ProcessId GetCurrentProcId();

struct LaunchOptions {
    using FileHandleMappingVector = std::vector<std::pair<int, int>>;

    // Wait for the child to exit before returning.
    bool wait = false;
    // {descriptor in this process, number in the child}. The child keeps
    // only these and 0, 1, 2.
    FileHandleMappingVector fds_to_remap;
    // Working directory of the child; empty keeps the current one.
    std::string current_directory;
    // The child leads a process group of its own, and the group ends with
    // it: Terminate and Kill signal the whole group, and once the child has
    // exited whatever is left of its group is killed, and the child is
    // reaped (the wait for its exit ends) only once none of it runs, or
    // after a bounded wait for a member stuck in the kernel. That holds
    // also when someone else reaped the child (a SIGCHLD ignored).
    bool new_process_group = false;
    // The kernel kills the child (SIGKILL) when this process ends.
    bool kill_on_parent_death = false;
};

class Process {
public:
    Process() = default;
    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    bool IsValid() const { return static_cast<bool>(state_); }
    ProcessId Pid() const;
    ProcessHandle Handle() const { return Pid(); }
    // Forgets the child without waiting (it is still reaped when it exits
    // and someone waits, or stays a zombie until this process ends).
    void Close();

    // Asks the child to end (SIGTERM). With wait, waits up to 60 seconds and
    // then kills it (SIGKILL). The exit code cannot be chosen on this system.
    bool Terminate(int exit_code, bool wait) const;
    // Ends the child for good (SIGKILL). True when it has exited already.
    bool Kill() const;
    // SIGTERM, a wait of at most `grace`, then SIGKILL and the reaping wait:
    // the bounded way to end a child that may ignore SIGTERM.
    bool TerminateWithin(TimeDelta grace) const;
    // Exit code: the exit status, or 128 + the signal number when killed by a
    // signal, or -1 when someone else reaped the child.
    bool WaitForExit(int* exit_code) const;
    bool WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const;
    // True once the child has exited (it is reaped then).
    bool HasExited() const;

    struct State;
    explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Starts argv[0] (a path, or a name looked up in PATH) without copying this
// process (the child shares its memory until it execs). An invalid Process
// when the program could not be started, exec failure included.
Process LaunchProcess(const CommandLine& cmdline, const LaunchOptions& options);
Process LaunchProcess(const std::vector<std::string>& argv, const LaunchOptions& options);

// For a program launched with new_process_group and kill_on_parent_death:
// forks a watcher that kills the whole group once this process is gone,
// however it ended, so that nothing it forked outlives it. Call first thing
// in main, before any other thread starts; elsewhere it does nothing.
void EndProcessGroupWithThisProcess();

}  // namespace base
