// The retry counter, the retry timer on the logic loop and the short hold a
// request keeps on itself after it has reported its outcome.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace com::pluginsystem::base {

class AsyncTimer;

// Owned by a shared pointer before it is started.
class RetryBase : private boost::noncopyable, public boost::enable_shared_from_this<RetryBase> {
public:
    static constexpr uint32_t kMaxRetries = 2;
    static constexpr int kReleaseDelayMs = 1000;

    RetryBase();
    virtual ~RetryBase();

    virtual void retry(int retry_type, const std::string& retry_param) = 0;

    // 0 scheduled; 1 budget spent or no loops; 4 no logic loop; 5 no timer.
    int start_retry(int retry_type, const std::string& retry_param);
    uint32_t get_retry_count();
    // Ends a pending retry and refuses later ones: the timer's callback holds
    // this object, so a stop that never comes keeps it (and its owner's
    // callback) alive as long as the loop.
    void stop_retry();
    bool retry_stopped();

protected:
    void on_retry_timer();
    // Stops the retry and keeps the object alive for one more second.
    int release_later();

    // Guards the timers, the counter and the self hold: the retry timer
    // fires on the logic loop, notifications run on the transfer loop.
    boost::recursive_mutex _retry_mutex;

private:
    // Each armed timer is owned by its pending wait alone, and its callback
    // holds this object: a loop that stops before the expiry drops both, so
    // nothing is kept in a cycle past the loops.
    uint32_t _retry_count = 0;
    boost::weak_ptr<AsyncTimer> _retry_timer;
    bool _retry_stopped = false;
    int _retry_type = 0;
    std::string _retry_param;
    boost::weak_ptr<AsyncTimer> _release_timer;
};

}  // namespace com::pluginsystem::base
