// Clang's thread-safety attributes: with -Wthread-safety the compiler checks
// that state marked GUARDED_BY(lock) is touched only with that lock held and
// that a REQUIRES(lock) function is only called with it held. Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define QMD_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QMD_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks ("mutex" in the compiler's messages).
#define CAPABILITY(kind) QMD_THREAD_ATTRIBUTE(capability(kind))
// On a class: an object holds the lock its constructor takes until it dies.
#define SCOPED_CAPABILITY QMD_THREAD_ATTRIBUTE(scoped_lockable)

// On data: read or written only with the lock held.
#define GUARDED_BY(lock) QMD_THREAD_ATTRIBUTE(guarded_by(lock))
// On a lock: taken before the named locks whenever both are held.
#define ACQUIRED_BEFORE(...) QMD_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))

// On functions: called with the locks held / not held; takes / drops them
// (no argument: the object itself is the lock).
#define REQUIRES(...) QMD_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QMD_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QMD_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QMD_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
