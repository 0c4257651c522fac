#ifndef QMD_TEST_DOUBLES_DOUBLE_SUPPORT_H
#define QMD_TEST_DOUBLES_DOUBLE_SUPPORT_H

// Pieces every plugin-library double shares: a call journal that tests read
// back, a parser for the little scripts carried in request arguments, and the
// library's own callback threads.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmd_double {

// Appends one line to the file named by the environment variable `env_name`;
// nothing is written when it is unset. Line breaks inside are escaped so that
// one call stays one line.
inline void journal_line(const char* env_name, const std::string& line) {
    static std::mutex mutex;
    const char* path = std::getenv(env_name);
    if (path == nullptr || *path == '\0') return;
    std::string escaped;
    for (char c : line) {
        if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    escaped += '\n';
    std::lock_guard<std::mutex> lock(mutex);
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs(escaped.c_str(), file);
        std::fclose(file);
    }
}

__attribute__((format(printf, 2, 3))) inline void journal(const char* env_name, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    journal_line(env_name, buffer);
}

// "key=value;key=value": the script a request argument carries. A token
// without '=' maps to an empty value.
inline std::map<std::string, std::string> parse_script(const std::string& text) {
    std::map<std::string, std::string> script;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        if (!token.empty()) {
            size_t eq = token.find('=');
            if (eq == std::string::npos) script[token] = "";
            else script[token.substr(0, eq)] = token.substr(eq + 1);
        }
        start = end + 1;
    }
    return script;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

inline long long number_or(const std::map<std::string, std::string>& script, const std::string& key,
                           long long fallback) {
    auto it = script.find(key);
    if (it == script.end() || it->second.empty()) return fallback;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

// Threads of the library that call back into the host. They must all have
// ended before the library's uninit returns and before the library unloads.
// Finished threads are reaped as new ones start, so long runs stay small.
class CallbackThreads {
public:
    CallbackThreads() = default;
    CallbackThreads(const CallbackThreads&) = delete;
    CallbackThreads& operator=(const CallbackThreads&) = delete;
    ~CallbackThreads() { join_all(); }

    void spawn(std::function<void()> work) {
        std::vector<std::thread> finished;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (*it->done) {
                finished.push_back(std::move(it->thread));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& thread : finished) thread.join();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([work = std::move(work), done] {
                                work();
                                *done = true;
                            }),
                            done});
    }

    // Safe to call from several threads; never from one of these threads.
    void join_all() {
        std::vector<Entry> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& entry : threads) entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

}  // namespace qmd_double

#endif
