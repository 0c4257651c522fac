/*
 * Schedules delayed retries of a request on the logic loop and can keep the object alive for a
 * while on the transfer loop. start_retry stores a type and parameter and arms a timer, whose
 * callback passes them to retry(). One mutex guards the count, the stop flag and both timer
 * references. Both timer callbacks hold a shared pointer to the object, so a shared_ptr must
 * already own it when either timer is started.
 */
#include "base/retry_base.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/async_timer.h"
#include "base/message_loop_manager.h"
#include "base/plugin_sdk_define.h"
#include "service_settings.h"

namespace com::pluginsystem::base {

namespace {
constexpr const char* kSource = "base/retry_base";
typedef boost::lock_guard<boost::recursive_mutex> Lock;
}  // namespace

RetryBase::RetryBase() = default;

RetryBase::~RetryBase() = default;

uint32_t RetryBase::get_retry_count() {
    Lock lock(_retry_mutex);
    return _retry_count;
}

void RetryBase::stop_retry() {
    Lock lock(_retry_mutex);
    // Nothing here clears the flag, so later start_retry calls fail.
    _retry_stopped = true;
    if (boost::shared_ptr<AsyncTimer> retry_timer = _retry_timer.lock()) retry_timer->stop();
    _retry_timer.reset();
}

bool RetryBase::retry_stopped() {
    Lock lock(_retry_mutex);
    return _retry_stopped;
}

int RetryBase::start_retry(int retry_type, const std::string& retry_param) {
    Lock lock(_retry_mutex);
    if (_retry_stopped || _retry_count >= kMaxRetries) return PluginSDK_Error_Failed;
    boost::shared_ptr<messageloop::MessageLoopManager> loops = messageloop::message_loop_manager();
    if (!loops) return PluginSDK_Error_Failed;
    boost::shared_ptr<boost::asio::io_context> logic = loops->get_logic_ios();
    if (!logic) return PluginSDK_Error_Not_Init;
    boost::shared_ptr<AsyncTimer> timer(new AsyncTimer(*logic));
    // The delay grows linearly: with a count of 0 it is one kRequestRetryDelayMs, with a count of
    // 2 it is three.
    const int delay = static_cast<int>(_retry_count + 1) * settings::kRequestRetryDelayMs;
    boost::shared_ptr<RetryBase> self = shared_from_this();
    if (timer->start(delay, false, [self] { self->on_retry_timer(); }) != 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    // Recorded only once the timer has started, so a failed start uses up no attempt. The lock is
    // still held, so a callback on the logic thread waits until the type and parameter are stored.
    _retry_timer = timer;
    ++_retry_count;
    _retry_type = retry_type;
    _retry_param = retry_param;
    return PluginSDK_Succeed;
}

void RetryBase::on_retry_timer() {
    int type = 0;
    std::string param;
    {
        Lock lock(_retry_mutex);
        // Catches a stop made after the timer fired but before this callback took the lock.
        if (_retry_stopped) return;
        type = _retry_type;
        param = _retry_param;
        _retry_timer.reset();
    }
    // Called on copies with the mutex released, so other threads can query or stop meanwhile.
    retry(type, param);
}

int RetryBase::release_later() {
    Lock lock(_retry_mutex);
    if (boost::shared_ptr<AsyncTimer> retry_timer = _retry_timer.lock()) retry_timer->stop();
    _retry_timer.reset();
    // A repeated call replaces the earlier hold, restarting the kReleaseDelayMs period.
    if (boost::shared_ptr<AsyncTimer> earlier = _release_timer.lock()) earlier->stop();
    boost::shared_ptr<messageloop::MessageLoopManager> loops = messageloop::message_loop_manager();
    boost::shared_ptr<boost::asio::io_context> transfer = loops ? loops->get_transfer_ios() : nullptr;
    if (!transfer) return PluginSDK_Error_Not_Init;
    boost::shared_ptr<AsyncTimer> timer(new AsyncTimer(*transfer));
    // The callback is the hold: it keeps this object until the timer is done.
    boost::shared_ptr<RetryBase> hold = shared_from_this();
    if (timer->start(kReleaseDelayMs, false, [hold] {}) != 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    _release_timer = timer;
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::base
