/*
 * Client callbacks are counted from the moment they are posted until they return. A log line or
 * message is counted as waiting, posted to the logic loop, then taken off that count and either
 * dropped or counted as running while the client's function is called. The init reply skips the
 * waiting part and runs on the thread that brings it. The waiting count pauses and resumes the
 * reading of the pipe; the running counts tell a teardown or a player's destruction when the
 * client's code has returned. Both share mutex_, which is let go before any client function is
 * called.
 */
#include "solution/hostimpl/video_deliveries.h"

#include <type_traits>
#include <utility>

#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "solution/hostimpl/client_call.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kHost = "VideoPluginHost";

// The client's records carry the mojom ones field for field.
static_assert(std::is_same_v<decltype(MediaMessage::value_1), decltype(mojom::MediaMessage::value_1)> &&
                  std::is_same_v<decltype(MediaMessage::value_2), decltype(mojom::MediaMessage::value_2)> &&
                  std::is_same_v<decltype(MediaMessage::value_3), decltype(mojom::MediaMessage::value_3)> &&
                  std::is_same_v<decltype(MediaMessage::value64_1), decltype(mojom::MediaMessage::value64_1)> &&
                  std::is_same_v<decltype(MediaMessage::value64_2), decltype(mojom::MediaMessage::value64_2)>,
              "media message fields");

// How deep this thread is inside a delivery to the client: a wait for
// deliveries to end must not wait for its own.
thread_local int t_delivering = 0;

// A count and not a flag: if one delivery runs inside another on the same thread, the end of the
// inner one leaves 1 and the thread still counts as delivering.
struct DeliveryScope {
    DeliveryScope() { ++t_delivering; }
    ~DeliveryScope() { --t_delivering; }
};

}  // namespace

VideoDeliveries::VideoDeliveries(std::function<void(bool)> read) : read_(std::move(read)) {}

// emplace leaves an existing entry alone, so a player's callback can be replaced only after
// remove_player or forget_callbacks.
void VideoDeliveries::add_msg_callback(int64_t player, VideoMsgCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    msg_callbacks_.emplace(player, callback);
}

// Messages already posted for the player are dropped when their turn comes, since the lookup is
// made at delivery. One that is running goes on; wait_for_player waits for it.
void VideoDeliveries::remove_player(int64_t player) {
    std::lock_guard<std::mutex> lock(mutex_);
    msg_callbacks_.erase(player);
}

void VideoDeliveries::forget_callbacks() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        msg_callbacks_.clear();
    }
    // Atomic, so it needs no lock; a delivery that has already loaded the pointer still calls it.
    log_callback_ = nullptr;
}

// Without this a pause left over from the old pipe would make queued() believe that the new one is
// paused too, and it would never stop it. queued_ stays, since the old deliveries are still on the
// loop.
void VideoDeliveries::reading_restarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_paused_ = false;
}

// Does not wait: a delivery that passed its closed_ check before this runs to its end.
void VideoDeliveries::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool VideoDeliveries::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void VideoDeliveries::post_log(boost::shared_ptr<void> keep, int64_t context, int32_t value, const std::string& text) {
    // Counted before the post, because the loop may run the task, and its dequeued(), before the
    // post returns. A refused post takes the count back.
    queued();
    if (!base::messageloop::post_to_logic_loop(
            [this, keep, context, value, text] { deliver_log(context, value, text); }))
        dequeued();
}

void VideoDeliveries::post_msg(boost::shared_ptr<void> keep, int64_t context, int64_t player,
                               mojom::MediaMessagePtr message) {
    // A null message is still delivered, as a record of zeros with an empty text.
    MediaMessage record{0, 0, 0, nullptr, 0, 0};
    std::string text;
    if (message) {
        // The text pointer stays null here: the string is still to be moved into the task, and
        // deliver_msg points at it once it has its final place.
        record = MediaMessage{message->value_1, message->value_2,   message->value_3,
                              nullptr,          message->value64_1, message->value64_2};
        text = message->text;
    }
    queued();
    if (!base::messageloop::post_to_logic_loop([this, keep, context, player, record, text = std::move(text)] {
            deliver_msg(context, player, record, text);
        }))
        dequeued();
}

void VideoDeliveries::deliver_init(const std::atomic<VideoInitCallback>& callback, int32_t result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked and counted under one lock, so that when_settled either sees this delivery
        // running or it never begins.
        if (closed_) return;
        ++running_;
    }
    // Loaded once, after the closed check, so that the pointer tested is the pointer called even
    // if it is cleared meanwhile.
    if (const VideoInitCallback init = callback) {
        DeliveryScope scope;
        call_client(kHost, "init callback", [&] { init(result); });
    }
    ended(0, false);
}

void VideoDeliveries::queued() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count goes up in either case. With kMaxQueued at 1024, the 1023rd waiting delivery
        // changes nothing and the 1024th pauses the pipe; those that follow find it paused
        // already.
        if (++queued_ < kMaxQueued || reading_paused_) return;
        reading_paused_ = true;
    }
    // The rest waits in the pipe (its writer sees it back up) until the
    // loop has caught up.
    read_(false);
}

void VideoDeliveries::dequeued() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The gap between the two limits keeps the pipe from being switched at each delivery:
        // paused at 1024, it stays so at 513 and goes on at 512.
        if (--queued_ > kMaxQueued / 2 || !reading_paused_) return;
        reading_paused_ = false;
    }
    read_(true);
}

void VideoDeliveries::deliver_log(int64_t context, int32_t value, const std::string& text) {
    // Before the closed check, so that a dropped delivery also leaves the waiting count.
    dequeued();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        ++running_;
    }
    if (const VideoLogCallback callback = log_callback_) {
        DeliveryScope scope;
        call_client(kHost, "log callback", [&] { callback(context, value, text.c_str()); });
    }
    ended(0, false);
    // The line goes to the internal log even when the client has set no callback, but not after
    // close().
    if (!text.empty()) internal_log(PluginSDKLog_Info, "on_set_log_callback_func msg=%s", text.c_str());
}

void VideoDeliveries::deliver_msg(int64_t context, int64_t player, MediaMessage record, const std::string& text) {
    dequeued();
    VideoMsgCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // Lookup and counting happen under one lock: after remove_player a message is either not
        // found here or already visible to wait_for_player.
        const auto found = msg_callbacks_.find(player);
        if (found == msg_callbacks_.end() || !found->second) return;
        callback = found->second;
        ++running_;
        ++delivering_players_[player];
    }
    {
        DeliveryScope scope;
        // Points into the posted task's own string, so the client may use it only until its
        // callback returns.
        record.text = text.c_str();
        call_client(kHost, "message callback", [&] { callback(context, player, &record); });
    }
    ended(player, true);
}

void VideoDeliveries::wait_for_player(int64_t player) {
    // The delivering thread itself: what it is running ends when it returns.
    if (t_delivering > 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // ended() erases a player whose count reaches zero, so a missing entry means that nothing is
    // running for it.
    done_.wait(lock, [&] { return delivering_players_.count(player) == 0; });
}

bool VideoDeliveries::when_settled(boost::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The delivering thread itself: what it runs ends when it returns.
        if (running_ > 0 && t_delivering == 0) {
            // Kept only on this path. On true `then` is not stored, and the caller goes on by
            // itself.
            settled_.push_back(std::move(then));
            return false;
        }
    }
    return true;
}

void VideoDeliveries::ended(int64_t player, bool of_player) {
    std::vector<boost::function<void()>> settled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        // Several deliveries of one player may overlap: from 2 the count goes to 1 and the entry
        // stays, from 1 to 0 and it is erased.
        if (of_player && --delivering_players_[player] == 0) delivering_players_.erase(player);
        // Taken out under the lock and run after it, so that a settled function may call back into
        // this object, and each runs once.
        if (running_ == 0) settled.swap(settled_);
    }
    done_.notify_all();
    for (auto& then : settled) call_client(kHost, "settled", [&] { then(); });
}

}  // namespace com::pluginsystem::plugin
