// The client-side host of the video player (plugin id 3): every VideoManager
// call goes to the host program's VideoServer over the task pipe, under the
// host's lock, waits included; player events and log lines come back over a
// second pipe, the callback pipe (VideoCallback), and reach the client's
// callbacks on the logic loop in arrival order.
//
// Threading: operations on client threads (the host's lock; a waiting
// operation's thread reads and runs its own reply); other replies, the init
// callback and both pipes' loss on "plugin_host_ipc", which takes only the
// channel's own short lock, never the host's (an operation may hold that for
// two seconds waiting for its reply); deliveries and the callback pipe's
// reopening on the logic loop.
#pragma once

#include <cstdint>
#include <string>

#include "mojom/plugin.mojom.h"
#include "platform/mojo/bindings/receiver.h"
#include "plugin_system/video_manager.h"
#include "solution/hostimpl/task_pipe_host.h"
#include "solution/hostimpl/video_deliveries.h"

namespace com::pluginsystem::plugin {

class VideoPluginHost : public TaskPipeHost<VideoManager, mojom::VideoServer>, public mojom::VideoCallback {
public:
    VideoPluginHost();
    ~VideoPluginHost() override;

    // VideoManager
    int vp_init_func(VideoInitCallback callback) override;
    void vp_release_func() override;
    int64_t vp_create_playerctrl_func(int64_t value) override;
    void vp_set_file_path_func(int64_t player, const char* path) override;
    void vp_set_display_handle_func(int64_t player, int64_t display) override;
    void vp_set_log_level_func(int64_t player, int32_t level) override;
    void vp_set_log_path_func(const char* path) override;
    void vp_set_custom_http_header_func(int64_t player, const char* header) override;
    void vp_set_play_loop_func(int64_t player, int32_t loop) override;
    void vp_set_ua_func(int64_t player, const char* user_agent) override;
    int vp_control_task(int operation, int64_t player) override;
    int vp_seek_func(int64_t player, int32_t position, bool flag) override;
    int vp_adiust_volume_func(int64_t player, int32_t volume) override;
    int vp_set_play_speed_func(int64_t player, float speed, int32_t value) override;
    void vp_change_subtitle_func(int64_t player, int kind, const char* text) override;
    void vp_set_subtitle_offset_func(int64_t player, int32_t offset) override;
    int vp_refresh_zolinside_subtitle_func(int64_t player, const char* text) override;
    void vp_set_player_info_func(int feature, int64_t player, bool enable) override;
    void set_video_log_callback(int64_t player, VideoLogCallback callback) override;
    void set_video_msg_callback(int64_t player, VideoMsgCallback callback) override;
    void vp_set_decode_mode_func(int64_t player, int32_t mode) override;
    const char* vp_get_task_info(int item, int64_t player) override;
    void vp_set_audio_render_mode_func(int64_t player, int32_t mode) override;
    int64_t vp_get_video_duration(int64_t player) override;
    int64_t vp_get_video_cur_pos(int64_t player) override;
    int vp_set_p2p_param_func(int64_t player, int32_t kind, const void* record) override;
    int vp_set_clut_mix_rate(int64_t player, float rate) override;
    int vp_set_effect_param(int64_t player, const void* effect, bool flag) override;
    bool vp_check_video_intelligent_hd_support() override;
    void vp_set_control_backhost_option_func(int64_t player, bool flag, const char* option) override;
    void vp_set_backhost_option_func(int64_t player, bool flag, int64_t value_1, int64_t value_2) override;
    void vp_set_https_rollback_option_func(int64_t player, bool flag_1, bool flag_2, int64_t value_1,
                                           int32_t value_2) override;
    void vp_set_httpdns_option_func(int64_t player, bool flag, const char* text_1, const char* text_2) override;
    void vp_set_dns_cache_option_func(int64_t player, int32_t value) override;
    void vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) override;
    void vp_saveimage_at_current_time_func(int64_t player, const char* path) override;

    // PluginHost
    void uninitialize() override;
    bool when_settled(boost::function<void()> then) override;
    int create_local_server(mojo::OutgoingInvitation invitation) override;

    // Opens the callback pipe when it is not open and the task pipe is bound.
    virtual void set_video_callback() EXCLUDES(channel_mutex_);

    // Deliveries posted to the logic loop and not yet begun, beyond which
    // the callback pipe is no longer read (until half of them are done).
    static constexpr int kMaxQueuedDeliveries = VideoDeliveries::kMaxQueued;

    // mojom::VideoCallback, on the IPC thread.
    void on_set_log_callback_func(int64_t context, int32_t value, const std::string& text) override;
    void on_set_msg_callback_func(int64_t context, int64_t player, mojom::MediaMessagePtr message) override;

    // The pipes' loss handlers (IPC thread); each acts only on the binding it
    // was installed for, so a late one never undoes a newer binding.
    void on_receiver_disconnect_error(uint64_t binding) EXCLUDES(channel_mutex_);
    void on_remote_disconnect(uint64_t binding) { task_pipe_lost(binding); }

private:
    // The callback pipe is opened with each task pipe (when it is not open).
    void on_task_pipe_bound(bool attach_service) override;
    // The log callback is the lost pipe's; the message callbacks stay.
    void on_task_pipe_lost() override;
    void release_task_pipe() override;
    // The common frame's state checks; false after the assertion line.
    bool check_serving(int line);
    // Closes the channel for good: no callback of the client runs after the
    // wait that follows it.
    void close_callbacks() EXCLUDES(channel_mutex_);
    void on_init_reply(int32_t result);

    // Player creation waits longer than the other operations.
    const Timeout create_timeout_ = 2 * kReplyTimeout;

    // The callback channel: its binding, the open flag and its loss
    // handler's state, under channel_mutex_ (taken after the host's lock,
    // never before).
    ::base::Lock channel_mutex_ ACQUIRED_BEFORE(binding_lock_);
    mojo::Receiver<mojom::VideoCallback> _callback_receiver{this};
    mojo::PendingRemote<mojom::VideoCallback> _callback_remote GUARDED_BY(channel_mutex_);
    bool callback_bound GUARDED_BY(channel_mutex_) = false;
    uint64_t receiver_binding_ GUARDED_BY(channel_mutex_) = 0;

    // What the callback pipe brings, on its way to the client's callbacks.
    VideoDeliveries deliveries_;

    // What vp_get_task_info hands out.
    std::string task_info_text_;
};

}  // namespace com::pluginsystem::plugin
