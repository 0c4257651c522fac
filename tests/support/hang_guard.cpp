/*
 * Polls a condition with one-millisecond sleeps against a steady clock, testing it before the
 * deadline so that late success still counts.
 */
#include "tests/support/hang_guard.h"

#include <thread>

namespace qmd_test {

bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qmd_test
