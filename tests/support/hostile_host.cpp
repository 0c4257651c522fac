// A host program that takes KorvaneHost's command line, joins the invitation
// like it and then misbehaves as its switch "--hostile=" asks:
//   stall                      keeps every task pipe it gets, never reads one
//   drop_task_pipes            closes every task pipe as it arrives
//   write_bootstrap_and_close  once the first task pipe came, writes a
//                              message (with a handle) on the bootstrap pipe
//                              and exits 0
//   flood_task_pipe            writes "--hostile_bytes=" (default 64) byte
//                              messages on each task pipe as fast as it takes
//                              them, until the pipe breaks
//   fork_and_exit              a child deaf to SIGTERM keeps the pipes
//                              (sleeps), the host itself exits 0
//   fork_and_stall             the same child; the host keeps every task
//                              pipe it gets and exits 0 once it has taken
//                              "--hostile_pipes=" of them (default never)
// Every behaviour that keeps running ends when the bootstrap pipe closes.
// With HOSTILE_HOST_JOURNAL naming a file, each message read off the
// bootstrap pipe is journalled there as it came: "bootstrap bytes=<hex>
// handles=<n>", and a forked child as "forked pid=<pid>".
// Exit 255 when the start-up (switches, channel, invitation) fails.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/system.h"
#include "tests/support/hostile_host.h"
#include "tests/support/ipc_environment.h"

namespace {

constexpr int kStartUpFailed = 255;

// The next message of `pipe`; false once its peer is gone.
bool read_next(const mojo::ScopedMessagePipeHandle& pipe, std::vector<uint8_t>* payload,
               std::vector<mojo::ScopedHandle>* handles) {
    for (;;) {
        const MojoResult result = mojo::ReadMessageRaw(pipe.get(), payload, handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (result == MOJO_RESULT_OK) return true;
        if (result != MOJO_RESULT_SHOULD_WAIT) return false;
        mojo::WaitForReadable(pipe.get(), -1, 1000);
    }
}

void journal_line(const std::string& line) {
    const char* path = std::getenv(qmd_test::kHostileJournalVariable);
    if (!path) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

void journal(const std::vector<uint8_t>& payload, size_t handles) {
    std::string line = "bootstrap bytes=";
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t byte : payload) {
        line += kHex[byte >> 4];
        line += kHex[byte & 0xf];
    }
    journal_line(line + " handles=" + std::to_string(handles));
}

// A child that holds every descriptor of the host, SIGTERM ignored, until
// it is killed.
void fork_deaf_child() {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
    }
    journal_line("forked pid=" + std::to_string(child));
}

// Until the bootstrap pipe closes (or `last` task pipes came, 0 never):
// every task pipe it carries goes to `take`.
template <class Take>
void read_task_pipes(const mojo::ScopedMessagePipeHandle& bootstrap, Take&& take, size_t last = 0) {
    std::vector<uint8_t> payload;
    std::vector<mojo::ScopedHandle> handles;
    size_t taken = 0;
    while (read_next(bootstrap, &payload, &handles)) {
        journal(payload, handles.size());
        for (auto& handle : handles) take(mojo::ScopedMessagePipeHandle::From(std::move(handle)));
        taken += handles.size();
        handles.clear();
        if (taken == last) return;
    }
}

void flood(const mojo::ScopedMessagePipeHandle& pipe, size_t bytes) {
    const std::vector<uint8_t> message(bytes, 0x5a);
    for (;;) {
        const MojoResult result =
            mojo::WriteMessageRaw(pipe.get(), message.data(), message.size(), nullptr, 0, MOJO_WRITE_MESSAGE_FLAG_NONE);
        if (result != MOJO_RESULT_OK) return;
        if (mojo::IsOutputBacklogged(pipe.get())) usleep(1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    base::CommandLine::Init(argc, argv);
    const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
    const std::string behaviour = command_line.GetSwitchValueASCII(qmd_test::kHostileSwitch);
    const int plugin_id = std::atoi(command_line.GetSwitchValueASCII("plugin_id").c_str());
    if (behaviour.empty() || plugin_id <= 0) return kStartUpFailed;

    qmd_test::IpcEnvironment ipc;
    if (!ipc.started()) return kStartUpFailed;
    mojo::IncomingInvitation invitation =
        mojo::IncomingInvitation::Accept(mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(command_line));
    mojo::ScopedMessagePipeHandle bootstrap =
        invitation.ExtractMessagePipe("lumacor_plugin_pipe" + std::to_string(plugin_id));
    if (!bootstrap.is_valid()) return kStartUpFailed;

    std::vector<mojo::ScopedMessagePipeHandle> kept;
    if (behaviour == qmd_test::kHostileStall) {
        read_task_pipes(bootstrap, [&](mojo::ScopedMessagePipeHandle pipe) { kept.push_back(std::move(pipe)); });
    } else if (behaviour == qmd_test::kHostileDropTaskPipes) {
        read_task_pipes(bootstrap, [](mojo::ScopedMessagePipeHandle) {});
    } else if (behaviour == qmd_test::kHostileWriteBootstrapAndClose) {
        std::vector<uint8_t> payload;
        std::vector<mojo::ScopedHandle> handles;
        if (!read_next(bootstrap, &payload, &handles)) return 0;
        mojo::MessagePipe carried;
        const MojoHandle handle = carried.handle1.release().value();
        const char text[] = "not for you";
        mojo::WriteMessageRaw(bootstrap.get(), text, sizeof(text), &handle, 1, MOJO_WRITE_MESSAGE_FLAG_NONE);
    } else if (behaviour == qmd_test::kHostileFloodTaskPipe) {
        const std::string bytes = command_line.GetSwitchValueASCII(qmd_test::kHostileBytesSwitch);
        const size_t size = bytes.empty() ? 64 : static_cast<size_t>(std::atoll(bytes.c_str()));
        read_task_pipes(bootstrap, [&](mojo::ScopedMessagePipeHandle pipe) { flood(pipe, size); });
    } else if (behaviour == qmd_test::kHostileForkAndExit) {
        fork_deaf_child();
    } else if (behaviour == qmd_test::kHostileForkAndStall) {
        fork_deaf_child();
        const std::string pipes = command_line.GetSwitchValueASCII(qmd_test::kHostilePipesSwitch);
        read_task_pipes(
            bootstrap, [&](mojo::ScopedMessagePipeHandle pipe) { kept.push_back(std::move(pipe)); },
            static_cast<size_t>(std::atoll(pipes.c_str())));
    } else {
        return kStartUpFailed;
    }
    return 0;
}
