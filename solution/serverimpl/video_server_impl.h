/*
 * Joins two directions of traffic in one object: requests enter through the mojom::VideoServer
 * overrides, while player messages and log lines enter through static functions and leave through
 * a remote. Requests name their player by a 64-bit integer, so a handle crosses the pipe as a
 * plain number. Methods with a callback parameter answer through it; the others return void and
 * give the caller no result. The request pipe can come at construction or through
 * set_task_pipe_handle, and the event remote comes separately through set_video_callback.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "mojom/plugin.mojom.h"
#include "platform/mojo/bindings/remote.h"
#include "sdk/video_player_api.h"
#include "solution/serverimpl/plugin_server_impl.h"
#include "solution/serverimpl/task_pipe_receiver.h"

namespace com::pluginsystem::plugin {

// The host's VideoServer (plugin id 3). Every method is carried out with the
// video player library's functions, resolved by name at each call; player
// events and log lines come from the library's own threads and go out over
// the VideoCallback remote the SDK handed over.
class VideoServerImpl : public PluginServerImpl, public mojom::VideoServer {
public:
    // The handle is move-only: the caller has to std::move it in and no longer owns the pipe
    // afterwards.
    explicit VideoServerImpl(mojo::ScopedMessagePipeHandle task_pipe);
    ~VideoServerImpl() override;

    // The path and the callback come by value, so the server can keep them after the caller's own
    // copies are gone.
    int initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) override;
    void uninitialize() override;
    void set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) override;
    // Taking the server's own shared_ptr by value keeps the object alive until this handler
    // returns, even if every other owner lets go meanwhile.
    void on_disconnect_error(boost::shared_ptr<VideoServerImpl> self);

    // A PendingRemote is only the unbound end of a pipe: nothing can be sent through it until it
    // is bound into a Remote.
    void set_video_callback(mojo::PendingRemote<mojom::VideoCallback> callback) override;
    void set_video_msg_callback(int64_t player) override;
    void set_video_log_callback(int64_t player) override;
    void vp_release_func() override;
    void vp_set_file_path_func(int64_t player, const std::string& path) override;
    void vp_set_display_handle_func(int64_t player, int64_t hwnd) override;
    void vp_set_log_level_func(int64_t player, int32_t level) override;
    // Takes no player, unlike the log level above, so the path cannot be chosen per player through
    // this interface.
    void vp_set_log_path_func(const std::string& path) override;
    void vp_set_custom_http_header_func(int64_t player, const std::string& header) override;
    void vp_set_play_loop_func(int64_t player, int32_t loop) override;
    void vp_set_ua_func(int64_t player, const std::string& user_agent) override;
    void vp_set_player_info_func(mojom::PlayerInfoEnum info, int64_t player, bool enable) override;
    void vp_set_decode_mode_func(int64_t player, int32_t mode) override;
    void vp_set_control_backhost_option_func(int64_t player, bool flag, const std::string& option) override;
    void vp_set_backhost_option_func(int64_t player, bool flag, int64_t value_1, int64_t value_2) override;
    void vp_set_https_rollback_option_func(int64_t player, bool flag_1, bool flag_2, int64_t value_1,
                                           int32_t value_2) override;
    void vp_set_httpdns_option_func(int64_t player, bool flag, const std::string& text_1,
                                    const std::string& text_2) override;
    void vp_set_dns_cache_option_func(int64_t player, int32_t value) override;
    void vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) override;
    void vp_set_audio_render_mode_func(int64_t player, int32_t mode) override;
    void vp_change_subtitle_func(int64_t player, mojom::SUBTITLE_TYPE type, const std::string& subtitle) override;
    void vp_set_subtitle_offset_func(int64_t player, int32_t offset) override;
    // Mojo expects a response callback to be run while the pipe is open, so each early return on
    // failure needs an answer too.
    void vp_init_func(vp_init_funcCallback callback) override;
    void vp_create_playerctrl_func(int64_t value, vp_create_playerctrl_funcCallback callback) override;
    void vp_control_task(mojom::PlayerTaskOpertionEnum operation, int64_t player,
                         vp_control_taskCallback callback) override;
    void vp_get_task_info(mojom::Task_Info info, int64_t player, vp_get_task_infoCallback callback) override;
    void vp_adiust_volume_func(int64_t player, int32_t volume, vp_adiust_volume_funcCallback callback) override;
    void vp_set_play_speed_func(int64_t player, float speed, int32_t value,
                                vp_set_play_speed_funcCallback callback) override;
    void vp_seek_func(int64_t player, int32_t position, bool flag, vp_seek_funcCallback callback) override;
    void vp_refresh_zolinside_subtitle_func(int64_t player, const std::string& text,
                                            vp_refresh_zolinside_subtitle_funcCallback callback) override;
    void vp_saveimage_at_current_time_func(int64_t player, const std::string& path) override;
    void vp_get_video_duration(int64_t player, vp_get_video_durationCallback callback) override;
    void vp_get_video_cur_pos(int64_t player, vp_get_video_cur_posCallback callback) override;
    void vp_set_p2p_param(int64_t player, int32_t kind, const std::string& json) override;
    void vp_set_clut_mix_rate(int64_t player, float rate) override;
    void vp_check_video_intelligent_hd_support(vp_check_video_intelligent_hd_supportCallback callback) override;
    // The effect is a move-only mojom struct pointer: this call owns it and frees it on return
    // unless it is moved on.
    void vp_set_effect_param(int64_t player, mojom::TVpSoundsEffectPtr effect, bool flag,
                             vp_set_effect_paramCallback callback) override;

    // The callbacks registered with the library; they find the live server.
    static void log_result_callback(void* context, int level, const char* text);
    // Static because a plain function pointer carries no object; the matching member takes the
    // same arguments. The message is borrowed by reference, so copy whatever is needed after the
    // return.
    static void msg_result_callback(void* context, void* player, MediaMessage& message);
    void on_log_result_callback(void* context, int level, const char* text);
    void on_msg_result_callback(void* context, void* player, MediaMessage& message);

private:
    // Members are destroyed in reverse order: task_pipe_ first, then callback_remote_, and this
    // receiver last. Reordering them changes the teardown.
    TaskPipeReceiver<mojom::VideoServer> receiver_;
    // Thread-safe itself: replaced on the IPC thread, used on library threads.
    mojo::Remote<mojom::VideoCallback> callback_remote_;
    // Owns the pipe only until it is moved elsewhere; after that the handle is invalid.
    mojo::ScopedMessagePipeHandle task_pipe_;
};

}  // namespace com::pluginsystem::plugin
