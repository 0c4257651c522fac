#include "base/async_timer.h"

#include <chrono>
#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::base {

namespace {
constexpr const char* kSource = "base/async_timer";
}

AsyncTimer::AsyncTimer(boost::asio::io_context& loop) : timer_(loop) {}

AsyncTimer::~AsyncTimer() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    callback_.clear();
    cancel_wait();
}

int AsyncTimer::start(int interval_ms, bool repeat, boost::function<void()> callback) {
    if (interval_ms <= 0 || callback.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (interval_ > 0) return PluginSDK_Succeed;
    interval_ = interval_ms;
    repeat_ = repeat;
    callback_ = std::move(callback);
    return arm_locked(++arming_);
}

int AsyncTimer::stop() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    callback_.clear();
    interval_ = 0;
    repeat_ = false;
    ++arming_;
    cancel_wait();
    return PluginSDK_Succeed;
}

void AsyncTimer::cancel_wait() {
    try {
        timer_.cancel();
    } catch (const std::exception&) {
        // Nothing is pending on a timer that cannot be cancelled.
    }
}

int AsyncTimer::arm_locked(uint64_t arming) {
    boost::system::error_code ec;
    try {
        timer_.expires_after(std::chrono::milliseconds(interval_.load()));
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        // The interval stays stored: the timer counts as running until stop.
        assert_fail(kSource, __LINE__);
        return ec.value() != 0 ? ec.value() : PluginSDK_Error_Failed;
    }
    try {
        timer_.async_wait(boost::bind(&AsyncTimer::on_timer, shared_from_this(), arming, boost::placeholders::_1));
    } catch (const std::exception&) {
        // Not owned by a shared pointer.
        assert_fail(kSource, __LINE__);
        interval_ = 0;
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

void AsyncTimer::on_timer(uint64_t arming, const boost::system::error_code& error) {
    boost::function<void()> callback;
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (arming != arming_) return;
        // A single shot is idle before its callback runs, so the callback may
        // start it again.
        if (!repeat_) interval_ = 0;
        if (error) return;
        callback = callback_;
    }
    if (callback) callback();

    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    // The callback stopped or restarted the timer: that arming is in charge.
    if (arming != arming_ || !repeat_) return;
    if (arm_locked(arming) != PluginSDK_Succeed) {
        repeat_ = false;
        interval_ = 0;
    }
}

}  // namespace com::pluginsystem::base
