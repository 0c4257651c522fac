// One-shot or repeating timer on a message loop, intervals in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace com::pluginsystem::base {

// Must be owned by a shared pointer before start. The pending wait holds the
// timer alive; call stop to silence it. The loop must outlive the timer.
// Deadlines run on the monotonic clock.
class AsyncTimer : private boost::noncopyable, public boost::enable_shared_from_this<AsyncTimer> {
public:
    explicit AsyncTimer(boost::asio::io_context& loop);
    virtual ~AsyncTimer();

    // 1 for a bad interval or an empty callback; 0 and nothing changed when
    // already running.
    int start(int interval_ms, bool repeat, boost::function<void()> callback);
    int stop();
    bool is_running() const { return interval_ > 0; }

    // Completion of the wait armed as |arming|; completions of an earlier
    // arming are ignored.
    void on_timer(uint64_t arming, const boost::system::error_code& error);

private:
    int arm_locked(uint64_t arming);
    void cancel_wait();

    boost::asio::steady_timer timer_;
    std::atomic<int> interval_{0};
    std::atomic<bool> repeat_{false};
    // Guards the callback, the timer object and the arming number.
    boost::recursive_mutex mutex_;
    boost::function<void()> callback_;
    uint64_t arming_ = 0;
};

}  // namespace com::pluginsystem::base
