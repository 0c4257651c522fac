#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/internal_log.h"
#include "base/plugin_sdk_define.h"
#include "base/safe_refcount_object.h"

// Delivers log and statistics lines on the logic loop to the callbacks that
// the embedding code installed. Created only by its process-wide holder.
//
// Lines wait in a queue of their own, bounded: a callback slower than the
// lines come loses the newest, which are counted and reported in one line
// once it has caught up. The logic loop holds at most one delivery at a
// time, so its other work (the loss of a host among it) never waits behind
// more than one line.
class LogManager : private boost::noncopyable, public boost::enable_shared_from_this<LogManager> {
public:
    LogManager();
    ~LogManager();

    int initialize(const char* param);
    void uninitialize();
    int set_log_callback(PluginSDKLogCallback log, PluginSDKStatisticCallback statistic);

    int log(PluginSDKLogClass level, const std::string& text);
    int statistic(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                  const std::string& text3);

    // On the logic loop: hands every line and record queued so far to the
    // callbacks now, for a process about to stop its loops.
    void deliver_queued_logic_thread();

    void print_log_logic_thread(PluginSDKLogClass level, std::string text);
    void print_statistic_logic_thread(PluginSDKLogClass level, std::string text1, std::string text2, std::string text3);

    // Whether a line or record handed over now has a callback to go to.
    // Read without the mutex, which a running callback holds: a line logged
    // while none is installed is dropped before it is formatted or posted.
    bool wants_log() const { return log_func.load(std::memory_order_acquire) != nullptr; }
    bool wants_statistic() const { return statistic_func.load(std::memory_order_acquire) != nullptr; }

    // The process's manager (a counted reference), empty when logging is off.
    static boost::shared_ptr<LogManager> current();

    // The bodies of the entry points, for each revision of internal_log and
    // statistic_log to call after its own checks. post_formatted formats into
    // a 2048-byte buffer (at most 2047 bytes kept) and returns 1 when the text
    // was handed to the manager, 0 when there is none.
    static int post_formatted(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    static void post_statistic(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                               const std::string& text3);

private:
    // Lines and records that may wait for the callbacks.
    static constexpr size_t kMaxQueued = 2048;

    struct Entry {
        bool statistic = false;
        PluginSDKLogClass level = PluginSDKLog_Info;
        std::string text1;
        std::string text2;
        std::string text3;
    };
    class DeliveryTurn;

    void enqueue(Entry entry);
    void post_delivery(const boost::shared_ptr<boost::asio::io_context>& loop, uint64_t turn);
    void deliver_next_logic_thread(uint64_t turn);
    // Delivers the next entry of `turn`; whether more wait.
    bool deliver_one_logic_thread(uint64_t turn);
    // The delivery of `turn` dropped unrun (its loop stopped, or it could
    // not be posted): so is everything queued, as lines posted to a stopped
    // loop are. Nothing when a later delivery has taken its place.
    void drop_queued(uint64_t turn);

    boost::recursive_mutex mutex_;
    // Written under mutex_; atomic so that the logging threads may look.
    std::atomic<PluginSDKLogCallback> log_func;
    std::atomic<PluginSDKStatisticCallback> statistic_func;

    std::mutex queue_mutex_;  // guards the four below
    std::deque<Entry> queue_;
    // The loop the pending delivery was posted to (expired: none pending),
    // and the number of that delivery.
    boost::weak_ptr<boost::asio::io_context> delivery_loop_;
    uint64_t delivery_turn_ = 0;
    size_t dropped_ = 0;
};

// The process-wide holder of the LogManager.
com::pluginsystem::base::SafeRefcountObject<LogManager>& g_object_log_manager();

// A non-null log callback starts logging (first call creates the manager)
// and installs both callbacks; a null one counts logging down.
void set_internal_log_callback(PluginSDKLogCallback log, PluginSDKStatisticCallback statistic, const char* param);
