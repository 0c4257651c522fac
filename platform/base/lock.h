// The platform's mutex, visible to clang's thread-safety analysis (the
// standard library's std::mutex is not annotated). Not recursive.
//
// Condition variables: Lock meets BasicLockable, so a
// std::condition_variable_any waits on the Lock itself while an AutoLock
// holds it; a wait predicate that reads guarded state says so with
// REQUIRES(lock) after its parameter list.
#pragma once

#include <mutex>

#include "platform/base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Lock {
public:
    // Constant-initialised, so a global Lock is usable during static
    // construction and destruction.
    constexpr Lock() noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Lock for its scope.
class SCOPED_CAPABILITY AutoLock {
public:
    explicit AutoLock(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~AutoLock() RELEASE() { lock_.unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    Lock& lock_;
};

}  // namespace base
