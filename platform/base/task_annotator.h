// Labels the running task with the IPC method it serves, for diagnostics.
// Threading: the label is per thread; a scope lives on one thread.
#pragma once

#include <cstdint>

namespace base {

class TaskAnnotator {
public:
    class ScopedSetIpcHash {
    public:
        explicit ScopedSetIpcHash(uint32_t ipc_hash);
        ScopedSetIpcHash(const ScopedSetIpcHash&) = delete;
        ScopedSetIpcHash& operator=(const ScopedSetIpcHash&) = delete;
        ~ScopedSetIpcHash();

    private:
        uint32_t previous_;
    };

    // The hash of the innermost live scope on this thread, 0 without one.
    static uint32_t CurrentIpcHash();
};

}  // namespace base
