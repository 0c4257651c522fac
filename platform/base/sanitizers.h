// Which sanitizer instruments this build: gcc says so with a macro, clang
// only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QMD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMD_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QMD_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QMD_THREAD_SANITIZER 1
#endif
#endif
