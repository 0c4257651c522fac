// One synchronous call at a time waiting for its reply from another thread.
//
// Each call takes a new tag and sends it along (bound into its reply
// handler); the reply stores its value under that tag. A wait ends when the
// reply of this very call has arrived or the monotonic deadline has passed,
// so a reply that comes late never answers a later call, and a spurious or
// unrelated wake-up never ends a wait early. The last value received stays
// readable for the caller that timed out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace com::pluginsystem::base {

template <class T>
class TaggedReply {
public:
    using Tag = uint64_t;

    explicit TaggedReply(T initial = T()) : value_(std::move(initial)) {}
    TaggedReply(const TaggedReply&) = delete;
    TaggedReply& operator=(const TaggedReply&) = delete;

    // A tag no earlier call had.
    Tag begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++last_tag_;
    }

    // The reply to the call of `tag`. A reply older than the one stored is
    // dropped (replies of one pipe come in order; this keeps it so).
    void put(Tag tag, T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tag < answered_tag_) return;
            answered_tag_ = tag;
            value_ = std::move(value);
        }
        changed_.notify_all();
    }

    // Ends the waits of every call begun so far, unanswered (their replies
    // can no longer come); later calls wait as usual.
    void abandon() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_tag_ = last_tag_;
        }
        changed_.notify_all();
    }

    // True when the reply of `tag` arrived within `timeout`; *value gets the
    // last value stored either way (when value is not null).
    bool wait(Tag tag, std::chrono::steady_clock::duration timeout, T* value = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        const bool answered = changed_.wait_until(lock, deadline, [&] {
            return answered_tag_ >= tag || abandoned_tag_ >= tag;
        }) && answered_tag_ >= tag;
        if (value) *value = value_;
        return answered;
    }

    T value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Tag last_tag_ = 0;
    Tag answered_tag_ = 0;
    Tag abandoned_tag_ = 0;
    T value_;
};

}  // namespace com::pluginsystem::base
