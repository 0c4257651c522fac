#pragma once

#include <chrono>
#include <functional>

namespace qmd_test {

// The bound of every wait in the tests, the demo and the benchmarks: a guard
// against hangs, never a timing assertion.
constexpr std::chrono::seconds kHangGuard{30};

// Polls `done` until it holds (true) or the hang guard runs out (false).
bool wait_until(const std::function<bool()>& done);

}  // namespace qmd_test
