// Kinds of message pump. Every pump of this platform can run posted tasks and
// watch descriptors; IO marks the thread that serves IPC.
#pragma once

namespace base {

enum class MessagePumpType {
    DEFAULT,
    UI,
    IO,
};

}  // namespace base
