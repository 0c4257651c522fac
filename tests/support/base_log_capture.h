/*
 * Collects log lines in memory so that a test can assert on what was delivered. The callback is a
 * static function with no context of its own, so it finds the capture through instance_, which
 * holds one capture at a time. It appends under mutex_ and signals changed_, on which sync() waits
 * before it takes lines out.
 */
#ifndef QMD_TESTS_BASE_LOG_CAPTURE_H
#define QMD_TESTS_BASE_LOG_CAPTURE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_manager.h"
#include "base/message_loop_manager.h"

// Starts the message loops and logging into an in-memory list for one test.
namespace qmd_test {

struct CapturedLine {
    int level;
    std::string text;
    int length;
};

class LogCapture {
public:
    LogCapture() {
        instance_ = this;
        com::pluginsystem::base::messageloop::initialize();
        set_internal_log_callback(&LogCapture::on_log, nullptr, nullptr);
    }
    // The callback goes first, while the loops still run, and instance_ is cleared last.
    ~LogCapture() {
        set_internal_log_callback(nullptr, nullptr, nullptr);
        com::pluginsystem::base::messageloop::uninitialize();
        instance_ = nullptr;
    }

    // Every line delivered before now: a marker line is logged and awaited,
    // and lines run in posting order on the logic loop.
    std::vector<CapturedLine> sync() {
        static const char kMarker[] = "--qmd-test-sync--";
        internal_log(PluginSDKLog_Info, "%s", kMarker);
        std::unique_lock<std::mutex> lock(mutex_);
        auto marker = lines_.end();
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            marker = std::find_if(lines_.begin(), lines_.end(),
                                  [](const CapturedLine& line) { return line.text == kMarker; });
            return marker != lines_.end();
        });
        EXPECT_TRUE(arrived) << "log marker never delivered";
        std::vector<CapturedLine> before(lines_.begin(), marker);
        // With A, B, the marker and C held, the caller gets A and B, and C stays for the next
        // call. On a timeout marker is end(), so everything held is returned and removed.
        lines_.erase(lines_.begin(), marker == lines_.end() ? marker : marker + 1);
        return before;
    }

    std::vector<std::string> sync_texts() {
        std::vector<std::string> texts;
        for (const auto& line : sync()) texts.push_back(line.text);
        return texts;
    }

private:
    static void on_log(PluginSDKLogClass level, const char* text, int length) {
        LogCapture* self = instance_;
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, std::string(text), length});
        self->changed_.notify_all();
    }

    static inline std::atomic<LogCapture*> instance_{nullptr};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedLine> lines_;
};

}  // namespace qmd_test

#endif
