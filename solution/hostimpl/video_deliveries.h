// The video host's deliveries of the plugin's callbacks to the client: the
// init reply, log lines and player messages, run on the logic loop in
// arrival order (the init reply where it arrives), and the waits for them
// to end.
//
// Threading: post_log and post_msg on the IPC thread, where the callback
// pipe is read; they stop its reading once kMaxQueued deliveries wait for
// the loop and go on when half of them are done. No client callback runs
// under the table's lock, and none begins after close().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "mojom/plugin.mojom.h"
#include "plugin_system/video_manager.h"

namespace com::pluginsystem::plugin {

class VideoDeliveries {
public:
    // Deliveries posted to the logic loop and not yet begun, beyond which
    // the callback pipe is no longer read (until half of them are done).
    static constexpr int kMaxQueued = 1024;

    // `read(false)` stops reading the callback pipe, `read(true)` goes on.
    explicit VideoDeliveries(std::function<void(bool)> read);
    VideoDeliveries(const VideoDeliveries&) = delete;
    VideoDeliveries& operator=(const VideoDeliveries&) = delete;

    void set_log_callback(VideoLogCallback callback) { log_callback_ = callback; }
    // Once per player: a later callback for the same player is ignored.
    void add_msg_callback(int64_t player, VideoMsgCallback callback);
    // The player's messages are no longer delivered.
    void remove_player(int64_t player);
    // No callback of the client is left to call.
    void forget_callbacks();

    // A new binding of the callback pipe reads from the start.
    void reading_restarted();
    // For good: no delivery begins after it.
    void close();
    bool closed();

    // Posts the delivery to the logic loop; `keep` holds its owner until it
    // has run or was dropped.
    void post_log(boost::shared_ptr<void> keep, int64_t context, int32_t value, const std::string& text);
    void post_msg(boost::shared_ptr<void> keep, int64_t context, int64_t player, mojom::MediaMessagePtr message);
    // Delivers `result` to the init callback here and now.
    void deliver_init(const std::atomic<VideoInitCallback>& callback, int32_t result);

    // Until no delivery of `player` is running on another thread. Returns at
    // once on a thread that is delivering.
    void wait_for_player(int64_t player);
    // True when no delivery runs (or only the calling thread's); otherwise
    // false, and `then` runs once the last one has ended.
    bool when_settled(boost::function<void()> then);

private:
    // A delivery is posted / begins: the pipe's reading stops and goes on by
    // the number waiting.
    void queued();
    void dequeued();
    // A delivery (of `player`'s messages when `of_player`) has ended.
    void ended(int64_t player, bool of_player);
    void deliver_log(int64_t context, int32_t value, const std::string& text);
    void deliver_msg(int64_t context, int64_t player, MediaMessage record, const std::string& text);

    const std::function<void(bool)> read_;
    std::atomic<VideoLogCallback> log_callback_{nullptr};

    // The table: the message callbacks and what is being delivered.
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<int64_t, VideoMsgCallback> msg_callbacks_;
    std::map<int64_t, int> delivering_players_;
    int running_ = 0;
    bool closed_ = false;
    int queued_ = 0;
    bool reading_paused_ = false;
    // What runs once no delivery is running (when_settled).
    std::vector<boost::function<void()>> settled_;
};

}  // namespace com::pluginsystem::plugin
