/*
 * Collects the lines delivered to the log callback and lets a test wait for one or take them in
 * batches. The callback appends to a global list and wakes the waiters, which recheck it under the
 * same mutex. That list and the callback slot belong to the process, so only one LogCapture should
 * live at a time.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/internal_log.h"
#include "base/log_manager.h"
#include "base/message_loop_manager.h"
#include "tests/support/hang_guard.h"

namespace qmd_test {

namespace {

// The callback is a plain function: what it captures lives here.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<LogCapture::Line> g_lines;

void capture(PluginSDKLogClass level, const char* text, int length) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Built from the given length, so the text needs no terminator.
        g_lines.push_back({static_cast<int>(level), std::string(text, static_cast<size_t>(length))});
    }
    g_changed.notify_all();
}

bool matches(const LogCapture::Line& line, int level, const std::string& text, bool part) {
    if (level != LogCapture::kAnyLevel && line.level != level) return false;
    return part ? line.text.find(text) != std::string::npos : line.text == text;
}

bool wait_for_line(int level, const std::string& text, bool part) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The condition is checked before sleeping, so a line already captured returns at once; false
    // means kHangGuard ran out.
    return g_changed.wait_for(lock, kHangGuard, [&] {
        return std::any_of(g_lines.begin(), g_lines.end(),
                           [&](const LogCapture::Line& line) { return matches(line, level, text, part); });
    });
}

constexpr char kSyncMarker[] = "--qmd-test-sync--";

}  // namespace

LogCapture::LogCapture() {
    clear();
    com::pluginsystem::base::messageloop::initialize();
    // Installed last, once the old lines are gone and the message loop is initialized.
    set_internal_log_callback(&capture, nullptr, nullptr);
}

LogCapture::~LogCapture() {
    set_internal_log_callback(nullptr, nullptr, nullptr);
    com::pluginsystem::base::messageloop::uninitialize();
    clear();
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::contains(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::any_of(g_lines.begin(), g_lines.end(),
                       [&](const Line& line) { return matches(line, level, text, false); });
}

bool LogCapture::wait_for(int level, const std::string& text) const {
    return wait_for_line(level, text, false);
}

bool LogCapture::wait_for_part(int level, const std::string& part) const {
    return wait_for_line(level, part, true);
}

// Logs a marker and waits until it comes back through the callback. With a, b, marker, c in the
// list it returns a and b and leaves c for the next call.
std::vector<LogCapture::Line> LogCapture::sync() {
    internal_log(PluginSDKLog_Info, "%s", kSyncMarker);
    std::unique_lock<std::mutex> lock(g_mutex);
    auto marker = g_lines.end();
    const bool arrived = g_changed.wait_for(lock, kHangGuard, [&] {
        // Searched afresh at each wakeup, because a push_back during the wait can invalidate the
        // iterator.
        marker =
            std::find_if(g_lines.begin(), g_lines.end(), [](const Line& line) { return line.text == kSyncMarker; });
        return marker != g_lines.end();
    });
    // Fails the test that asked (no lines are no proof when none can come).
    if (!arrived) throw std::runtime_error("log marker never delivered");
    std::vector<Line> before(g_lines.begin(), marker);
    // The marker goes too, or the next sync would match it and return early.
    g_lines.erase(g_lines.begin(), marker == g_lines.end() ? marker : marker + 1);
    return before;
}

std::vector<std::string> LogCapture::sync_texts() {
    std::vector<std::string> texts;
    for (const auto& line : sync()) texts.push_back(line.text);
    return texts;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace qmd_test
