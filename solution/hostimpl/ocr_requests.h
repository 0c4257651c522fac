// The recognitions the AI-engine host waits for, by cookie. Cookies are
// signed 32-bit (the client's type), never 0 or negative, and wrap at
// INT32_MAX back to 1, skipping any still pending; each entry remembers the
// host that made it, so that an unloaded host drops its own.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "plugin_system/aiengine_manager.h"

namespace com::pluginsystem::plugin {

// The cookie after `last`: one more, INT32_MAX followed by 1, skipping
// every cookie for which `taken` is true (never all of them).
template <class Taken>
int32_t next_cookie(int32_t last, Taken&& taken) {
    int32_t cookie = last;
    do {
        cookie = cookie <= 0 || cookie >= std::numeric_limits<int32_t>::max() ? 1 : cookie + 1;
    } while (taken(cookie));
    return cookie;
}

class OcrRequests {
public:
    OcrRequests() = default;
    OcrRequests(const OcrRequests&) = delete;
    OcrRequests& operator=(const OcrRequests&) = delete;

    int32_t add(AIEngineOcrCallback callback, uint64_t host) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_cookie_ = next_cookie(last_cookie_, [this](int32_t cookie) { return pending_.count(cookie) != 0; });
        pending_[last_cookie_] = {callback, host};
        return last_cookie_;
    }

    // The callback of `cookie`, taken out; null when none is pending (the
    // cookie of a reply is 64-bit on the wire and may be anything).
    AIEngineOcrCallback take(int64_t cookie) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cookie <= 0 || cookie > std::numeric_limits<int32_t>::max()) return nullptr;
        const auto found = pending_.find(static_cast<int32_t>(cookie));
        if (found == pending_.end()) return nullptr;
        const AIEngineOcrCallback callback = found->second.callback;
        pending_.erase(found);
        return callback;
    }

    void drop_host(uint64_t host) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();)
            it = it->second.host == host ? pending_.erase(it) : std::next(it);
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }

private:
    struct Entry {
        AIEngineOcrCallback callback;
        uint64_t host;
    };
    mutable std::mutex mutex_;
    std::map<int32_t, Entry> pending_;
    int32_t last_cookie_ = 0;
};

}  // namespace com::pluginsystem::plugin
