// C++17, built with the same C++ standard library as libqmd (libstdc++): the
// P2P parameter records hold std::string.
//
// The video player service (plugin type 3) as the client sees it:
//
//   #include "plugin_system/plugin_system.h"
//   #include "plugin_system/video_manager.h"
//   using com::pluginsystem::base::service_from_packet;
//   using com::pluginsystem::plugin::VideoManager;
//
//   uint64_t address = 0;
//   if (plugin_sdk_get_plugin_service(3, &address) == 0)
//       if (VideoManager* video = service_from_packet<VideoManager>(address)) video->vp_release_func();
//
// The records are the player library's own (sdk/video_player_records.h).
// Operations that return a value wait for the player's answer, at most one
// second (player creation: two); they must not be called from the init
// callback, which runs on the SDK's IPC thread. Log and message callbacks run
// on the SDK's logic loop, one at a time, in arrival order; once
// vp_control_task(4, handle) has returned no message callback of that player
// runs, and none at all once the service is gone. The pointer stays valid
// until plugin_sdk_uninit; once its host was lost, the object refuses every
// call (a new request gives a new one).
#pragma once

#include <cstdint>

#include "base/packet.h"
#include "sdk/video_player_records.h"

namespace com::pluginsystem::plugin {

// The player library's initialisation result.
using VideoInitCallback = void (*)(int result);
// One player log line: the library's context value, its level, the text.
using VideoLogCallback = void (*)(int64_t context, int32_t level, const char* text);
// One player event; the record lives during the call only.
using VideoMsgCallback = void (*)(int64_t context, int64_t player, MediaMessage* message);

// Values of the enum parameters.
enum VideoPlayerTaskOperation {
    Player_Task_Start,
    Player_Task_Play,
    Player_Task_Pause,
    Player_Task_Stop,
    Player_Task_Destory
};
enum VideoSubtitleType { NONE_SUBTITLE, INSIDE_SUBTITLE, EXTEND_SUBTITLE };
enum VideoPlayerInfo {
    Info_Mute_Func,
    Info_Seek_Func,
    Info_Summary_Func,
    Info_Network_Func,
    Info_Frame_Func,
    Info_Video_Stutter_Func,
    Info_Play_Error_Func,
    Info_Out_Sync_Func,
    Info_Custom_Hls_Func,
    Info_Auto_Play_Func
};
enum VideoTaskInfo {
    Task_Is_Mute,
    Task_Volume,
    Task_Play_Rate,
    Task_Play_Limit,
    Task_Duration,
    Task_Current_Pos,
    Task_Is_Playing,
    Task_Is_Pause,
    Task_Get_Version,
    Task_Inside_Subtitlelist,
    Task_Subtitle_Offset
};
// Kinds of vp_set_p2p_param_func and the record each one takes.
enum VideoP2pParamKind {
    P2p_Param_Common /* TVpP2pCommon */,
    P2p_Param_Smooth /* TVpP2pSmooth */,
    P2p_Param_Origin /* TVpP2pOrigin */
};

// Texts must not be null. A refused call (the host not serving, a null text,
// an unknown enum value) logs an assertion line and returns -1 where it
// returns a number (player creation 0; false and the empty text for the
// queries). While the task pipe is being restarted calls send nothing and
// return 0, except vp_init_func, vp_refresh_zolinside_subtitle_func and
// vp_set_effect_param (1000) and duration and position (-1). An answer that
// does not come in time gives 1000 (vp_control_task,
// vp_refresh_zolinside_subtitle_func, vp_set_effect_param), 0 (duration,
// position, player creation), false or the empty text.
class VideoManager {
public:
    virtual ~VideoManager() {}

    // 0 when sent: the callback then gets the library's result, once.
    virtual int vp_init_func(VideoInitCallback callback) = 0;
    virtual void vp_release_func() = 0;
    // The new player's handle; 0 when none was made.
    virtual int64_t vp_create_playerctrl_func(int64_t value) = 0;
    virtual void vp_set_file_path_func(int64_t player, const char* path) = 0;
    virtual void vp_set_display_handle_func(int64_t player, int64_t display) = 0;
    virtual void vp_set_log_level_func(int64_t player, int32_t level) = 0;
    virtual void vp_set_log_path_func(const char* path) = 0;
    virtual void vp_set_custom_http_header_func(int64_t player, const char* header) = 0;
    virtual void vp_set_play_loop_func(int64_t player, int32_t loop) = 0;
    virtual void vp_set_ua_func(int64_t player, const char* user_agent) = 0;
    // `operation`: VideoPlayerTaskOperation.
    virtual int vp_control_task(int operation, int64_t player) = 0;
    // The three below return 0 once sent; the player's answer is not waited for.
    virtual int vp_seek_func(int64_t player, int32_t position, bool flag) = 0;
    virtual int vp_adiust_volume_func(int64_t player, int32_t volume) = 0;
    virtual int vp_set_play_speed_func(int64_t player, float speed, int32_t value) = 0;
    // `kind`: VideoSubtitleType.
    virtual void vp_change_subtitle_func(int64_t player, int kind, const char* text) = 0;
    virtual void vp_set_subtitle_offset_func(int64_t player, int32_t offset) = 0;
    virtual int vp_refresh_zolinside_subtitle_func(int64_t player, const char* text) = 0;
    // `feature`: VideoPlayerInfo.
    virtual void vp_set_player_info_func(int feature, int64_t player, bool enable) = 0;
    // One log callback for all players: the last one set wins.
    virtual void set_video_log_callback(int64_t player, VideoLogCallback callback) = 0;
    // One per player: the first one set stays until vp_control_task(4, player).
    virtual void set_video_msg_callback(int64_t player, VideoMsgCallback callback) = 0;
    virtual void vp_set_decode_mode_func(int64_t player, int32_t mode) = 0;
    // `item`: VideoTaskInfo. Valid until the next call on this object.
    virtual const char* vp_get_task_info(int item, int64_t player) = 0;
    virtual void vp_set_audio_render_mode_func(int64_t player, int32_t mode) = 0;
    virtual int64_t vp_get_video_duration(int64_t player) = 0;
    virtual int64_t vp_get_video_cur_pos(int64_t player) = 0;
    // `record`: the record of `kind` (VideoP2pParamKind).
    virtual int vp_set_p2p_param_func(int64_t player, int32_t kind, const void* record) = 0;
    virtual int vp_set_clut_mix_rate(int64_t player, float rate) = 0;
    // `effect`: a TVpSoundsEffectRecord, or null for none.
    virtual int vp_set_effect_param(int64_t player, const void* effect, bool flag) = 0;
    virtual bool vp_check_video_intelligent_hd_support() = 0;
    virtual void vp_set_control_backhost_option_func(int64_t player, bool flag, const char* option) = 0;
    virtual void vp_set_backhost_option_func(int64_t player, bool flag, int64_t value_1, int64_t value_2) = 0;
    virtual void vp_set_https_rollback_option_func(int64_t player, bool flag_1, bool flag_2, int64_t value_1,
                                                   int32_t value_2) = 0;
    virtual void vp_set_httpdns_option_func(int64_t player, bool flag, const char* text_1, const char* text_2) = 0;
    virtual void vp_set_dns_cache_option_func(int64_t player, int32_t value) = 0;
    virtual void vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) = 0;
    virtual void vp_saveimage_at_current_time_func(int64_t player, const char* path) = 0;
};

}  // namespace com::pluginsystem::plugin
