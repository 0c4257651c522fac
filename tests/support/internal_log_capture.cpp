/*
 * Formats each logged message into a process-wide list that tests copy, search and clear. One
 * mutex guards the list, so threads may log while a test reads.
 */
#include "tests/support/internal_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/internal_log.h"

namespace qmd_test {
namespace {

// Built on first use, so logging during another file's static initialization still finds a live
// mutex.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

std::vector<LogLine>& lines() {
    static std::vector<LogLine> l;
    return l;
}

}  // namespace

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(log_mutex());
    return lines();
}

void clear_log() {
    std::lock_guard<std::mutex> lock(log_mutex());
    lines().clear();
}

int count_log_lines(const std::string& part) {
    int n = 0;
    // Iterates over a copy, so the lock is not held during the search.
    for (const LogLine& line : log_lines()) {
        if (line.text.find(part) != std::string::npos) ++n;
    }
    return n;
}

bool log_contains(const std::string& part) {
    return count_log_lines(part) > 0;
}

}  // namespace qmd_test

extern "C" int internal_log(int level, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Text past 2047 bytes is cut off.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(qmd_test::log_mutex());
    qmd_test::lines().push_back({level, buffer});
    return 1;
}

int statistic_log(PluginSDKLogClass, const std::string&, const std::string&, const std::string&) {
    return 0;
}
