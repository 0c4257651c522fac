#pragma once

#include <string>
#include <vector>

namespace qmd_test {

// The log lines of this process, taken from the log callback
// (set_internal_log_callback) for the life of the object, which also runs
// the message loops the lines are delivered on. One at a time.
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };
    // Matches a line of any level.
    static constexpr int kAnyLevel = -1;

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines delivered so far.
    std::vector<Line> lines() const;
    // Whether a line at `level` reads `text`.
    bool contains(int level, const std::string& text) const;
    // Waits, within the hang guard, for a line at `level` that reads `text`
    // / that contains `part`.
    bool wait_for(int level, const std::string& text) const;
    bool wait_for_part(int level, const std::string& part) const;
    // Every line delivered before now, taken out of the capture: a marker
    // line is logged and awaited, and lines arrive in logging order. Throws
    // when the marker does not arrive within the hang guard.
    std::vector<Line> sync();
    std::vector<std::string> sync_texts();
    void clear();
};

}  // namespace qmd_test
