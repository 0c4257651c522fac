#include "platform/base/process.h"

#include <unistd.h>

#include "platform/base/command_line.h"

namespace base {

struct Process::State {};

ProcessId GetCurrentProcId() {
    return getpid();
}

Process::~Process() = default;
ProcessId Process::Pid() const {
    return 0;
}
void Process::Close() {
    state_.reset();
}
bool Process::Terminate(int, bool) const {
    return false;
}
bool Process::WaitForExit(int*) const {
    return false;
}
bool Process::WaitForExitWithTimeout(TimeDelta, int*) const {
    return false;
}
bool Process::HasExited() const {
    return false;
}
Process LaunchProcess(const CommandLine& cmdline, const LaunchOptions& options) {
    return LaunchProcess(cmdline.argv(), options);
}
Process LaunchProcess(const std::vector<std::string>&, const LaunchOptions&) {
    return Process();
}

}  // namespace base
