#pragma once

// Pieces every double shares: a call journal that tests read back, the one
// script language of the behaviour carried in request arguments, and the
// library's own callback threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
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
// without '=' (a flag) maps to an empty value.
inline std::map<std::string, std::string> parse_script(const std::string& text) {
    std::map<std::string, std::string> script;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        if (!token.empty()) {
            size_t eq = token.find('=');
            if (eq == std::string::npos)
                script[token] = "";
            else
                script[token.substr(0, eq)] = token.substr(eq + 1);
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

inline void pause_ms(long long delay_ms) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

// A synchronous call of the library that takes no script of its own: what it
// returns and how long it takes, set from another call's script by the keys
// "<name>_result" and "<name>_delay_ms", kept until set again.
class ScriptedCall {
public:
    explicit ScriptedCall(std::string name) : name_(std::move(name)) {}

    void configure(const std::map<std::string, std::string>& script) {
        if (script.count(name_ + "_result")) {
            result_ = static_cast<int32_t>(number_or(script, name_ + "_result", 0));
            result_set_ = true;
        }
        if (script.count(name_ + "_delay_ms")) delay_ms_ = number_or(script, name_ + "_delay_ms", 0);
    }
    // Waits the delay, then the scripted result (`fallback` when none was set).
    int32_t run(int32_t fallback = 0) const {
        pause_ms(delay_ms_);
        return result_set_ ? result_.load() : fallback;
    }

private:
    const std::string name_;
    std::atomic<bool> result_set_{false};
    std::atomic<int32_t> result_{0};
    std::atomic<long long> delay_ms_{0};
};

// UTF-8 of a wide text the host hands over, for journal lines; nothing for null.
inline std::string utf8(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        const uint32_t c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The library's one worker thread, started with the first posted callback
// (a library used only through its synchronous calls starts none):
// callbacks run there one at a time, in posting order. What is queued still
// runs before it is joined.
class Worker {
public:
    Worker() = default;
    ~Worker() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // guarded by mutex_
};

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
