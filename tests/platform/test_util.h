// Helpers for the platform tests: reads that wait (with the hang guard) on
// the calling thread's run loop.
#pragma once

#include <string>
#include <vector>

#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"
#include "tests/support/ipc_environment.h"

namespace qmd_test {

// Waits until the pipe has a message or its peer is gone, then reads once.
inline MojoResult ReadBlocking(mojo::MessagePipeHandle pipe, std::vector<uint8_t>* payload,
                               std::vector<mojo::ScopedHandle>* handles) {
    // Reads before watching, so a message already there is returned without running a loop. Only
    // SHOULD_WAIT leads to a wait, and a signal leads back to the read, which then gives the
    // message or the closed-peer error.
    for (;;) {
        MojoResult rv = mojo::ReadMessageRaw(pipe, payload, handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (rv != MOJO_RESULT_SHOULD_WAIT) return rv;
        base::RunLoop loop;
        mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::MANUAL);
        // Both the pipe's signal and the hang guard quit the loop; this flag tells them apart.
        bool fired = false;
        watcher.Watch(pipe, MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                      base::BindRepeating(
                          [](bool* fired, base::RunLoop* loop, MojoResult) {
                              *fired = true;
                              loop->Quit();
                          },
                          &fired, &loop));
        // A manual watcher reports nothing until armed. If the pipe became ready after the read
        // above, arming notifies instead, so that signal is not lost.
        watcher.ArmOrNotify();
        base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(), kHangGuardDelta);
        loop.Run();
        if (!fired) return MOJO_RESULT_DEADLINE_EXCEEDED;
    }
}

inline MojoResult WriteText(mojo::MessagePipeHandle pipe, const std::string& text,
                            std::vector<MojoHandle> handles = {}) {
    return mojo::WriteMessageRaw(pipe, text.data(), text.size(), handles.data(), handles.size(),
                                 MOJO_WRITE_MESSAGE_FLAG_NONE);
}

// Copies by length, so zero bytes inside the payload are kept.
inline std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace qmd_test
