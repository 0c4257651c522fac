#pragma once

#include <chrono>
#include <functional>

#include "platform/base/sanitizers.h"

namespace qmd_test {

// The bound of every wait in the tests, the demo and the benchmarks: a guard
// against hangs, never a timing assertion. Sanitized builds on a small or busy
// machine run many times slower, and a guard that fires there is a false hang.
#if defined(QMD_THREAD_SANITIZER) || defined(QMD_ADDRESS_SANITIZER)
constexpr std::chrono::seconds kHangGuard{120};
#else
constexpr std::chrono::seconds kHangGuard{30};
#endif

// Polls `done` until it holds (true) or the hang guard runs out (false).
bool wait_until(const std::function<bool()>& done);

}  // namespace qmd_test
