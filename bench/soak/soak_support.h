// What the soaks share: the command line ("--name=value") with a seed that
// is printed, the holdings of the process (tests/support) re-exported, and
// the heap's bytes in use.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/sanitizers.h"
#include "tests/support/process_holdings.h"

namespace qmd_soak {

using qmd_test::child_pids;
using qmd_test::compare;
using qmd_test::Holdings;
using qmd_test::percentile;

// A sanitizer's quarantine and shadow memory make RSS say nothing of leaks
// (LeakSanitizer judges those), and its allocator leaves the C library's
// heap figures empty: there neither margin is applied.
#if defined(QMD_ADDRESS_SANITIZER) || defined(QMD_THREAD_SANITIZER)
constexpr bool kRssJudged = false;
#else
constexpr bool kRssJudged = true;
#endif

// What the C library's allocator has handed out and not had back (its arenas
// and its mapped chunks), in KiB: a leak grows it, whatever free memory the
// arenas keep besides.
inline long heap_in_use_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) >> 10);
}

class Args {
public:
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const char* arg = argv[i];
            if (std::strncmp(arg, "--", 2) != 0 || !std::strchr(arg, '=')) {
                std::fprintf(stderr, "unknown argument %s (use --name=value)\n", arg);
                std::exit(2);
            }
            const char* equals = std::strchr(arg, '=');
            values_[std::string(arg + 2, equals)] = equals + 1;
        }
    }
    long number(const std::string& name, long fallback) const {
        const auto found = values_.find(name);
        return found == values_.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
    }
    // The seed given, or one from the clock; printed either way so that a
    // failing run can be repeated.
    uint64_t seed() const {
        const auto found = values_.find("seed");
        if (found != values_.end()) return std::strtoull(found->second.c_str(), nullptr, 10);
        return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace qmd_soak
