/*
 * Gives tests two views of activity they cannot observe directly: a journal file found through an
 * environment variable, and log lines gathered by a process-wide callback. Both are read by
 * polling through wait_until, which takes a fresh copy of the file or list on every try. Captured
 * lines live in one global list behind a mutex, so two LogCapture objects alive at once would see
 * and clear each other's lines.
 */
#include "tests/support/plugin_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>

#include "base/internal_log.h"
#include "base/log_manager.h"
#include "base/message_loop_manager.h"

namespace qmd_test {

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        // The clock is read only after the condition has failed, so the condition is tested at
        // least once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string temp_path(const std::string& stem) {
    auto folder = boost::filesystem::temp_directory_path() / "qmd_plugin_tests";
    boost::filesystem::create_directories(folder);
    // Each % becomes a random hex digit, so the stem gains 16 of them; the file itself is not
    // created here.
    return (folder / boost::filesystem::unique_path(stem + "-%%%%-%%%%-%%%%-%%%%")).string();
}

Journal::Journal(const char* env_name) : env_name_(env_name), path_(temp_path(env_name)) {
    boost::filesystem::remove(path_);
    setenv(env_name, path_.c_str(), 1);
}

Journal::~Journal() {
    unsetenv(env_name_.c_str());
    boost::system::error_code ignored;
    boost::filesystem::remove(path_, ignored);
}

std::vector<std::string> Journal::lines() const {
    std::vector<std::string> lines;
    // A journal not yet written cannot be opened and yields no lines, which lets a wait start
    // before the first write.
    std::ifstream file(path_);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Journal::lines_starting(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (auto& line : lines()) {
        // compare clamps to the line's length: for prefix "open" the line "op" is unequal rather
        // than out of range.
        if (line.compare(0, prefix.size(), prefix) == 0) matching.push_back(line);
    }
    return matching;
}

bool Journal::wait_for_line(const std::string& line) const {
    return wait_until([&] {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    });
}

bool Journal::wait_for_count(const std::string& prefix, size_t count) const {
    return wait_until([&] { return lines_starting(prefix).size() >= count; });
}

void Journal::clear() const {
    boost::system::error_code ignored;
    boost::filesystem::remove(path_, ignored);
}

namespace {

std::mutex g_log_mutex;
std::vector<LogCapture::Line> g_log_lines;

void capture_log(PluginSDKLogClass level, const char* text, int length) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The length bounds the copy, so the text needs no terminator and the stored line owns its
    // bytes.
    g_log_lines.push_back({static_cast<int>(level), std::string(text, static_cast<size_t>(length))});
}

constexpr const char* kFlushMarker = "plugin-test-support flush";

}  // namespace

LogCapture::LogCapture() {
    com::pluginsystem::base::messageloop::initialize();
    set_internal_log_callback(&capture_log, nullptr, "");
    clear();
}

LogCapture::~LogCapture() {
    // The callback goes first, then the loops; the list is emptied last so that lines arriving
    // during shutdown do not reach the next capture.
    set_internal_log_callback(nullptr, nullptr, "");
    com::pluginsystem::base::messageloop::uninitialize();
    clear();
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_lines;
}

bool LogCapture::contains(int level, const std::string& text) const {
    for (auto& line : lines()) {
        if (line.level == level && line.text == text) return true;
    }
    return false;
}

bool LogCapture::wait_for(int level, const std::string& text) const {
    return wait_until([&] { return contains(level, text); });
}

void LogCapture::flush() const {
    internal_log(PluginSDKLog_Detail, "%s", kFlushMarker);
    wait_for(PluginSDKLog_Detail, kFlushMarker);
    // Taken only after the wait, because capture_log needs this mutex to store the marker. Erasing
    // the marker keeps the next flush from matching an old one.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.erase(std::remove_if(g_log_lines.begin(), g_log_lines.end(),
                                     [](const Line& line) { return line.text == kFlushMarker; }),
                      g_log_lines.end());
}

void LogCapture::clear() const {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
}

}  // namespace qmd_test
