#ifndef QMD_TESTS_ADAPTERS_PLUGIN_TEST_SUPPORT_H
#define QMD_TESTS_ADAPTERS_PLUGIN_TEST_SUPPORT_H

// What the plugin-library tests share: the call journal a double writes, the
// log lines that reach the log callback, and waiting for either with a hang
// guard only.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qmd_test {

// Generous: a hang guard, not a timing check.
constexpr std::chrono::seconds kHangGuard{30};

// Polls `done` until it holds or the hang guard expires.
bool wait_until(const std::function<bool()>& done);

// A fresh journal file named through the double's environment variable for
// the life of the object.
class Journal {
public:
    explicit Journal(const char* env_name);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> lines() const;
    // Lines that begin with `prefix`.
    std::vector<std::string> lines_starting(const std::string& prefix) const;
    bool wait_for_line(const std::string& line) const;
    bool wait_for_count(const std::string& prefix, size_t count) const;
    void clear() const;

private:
    std::string env_name_;
    std::string path_;
};

// Log lines of this process, captured from the log callback. Starts the
// message loops and logging for its lifetime.
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    bool contains(int level, const std::string& text) const;
    bool wait_for(int level, const std::string& text) const;
    // Waits until a marker line logged now has arrived, so every earlier
    // line has arrived too.
    void flush() const;
    void clear() const;
};

// A path in the temporary folder that no other test, of this run or an
// earlier one, uses.
std::string temp_path(const std::string& stem);

}  // namespace qmd_test

#endif
