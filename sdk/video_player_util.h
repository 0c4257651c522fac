#pragma once

// The video player library (library id 3) as the host calls it: any function
// of its table by name, and the getters that read player values.

#include <cstdint>

#include "base/plugin_sdk_define.h"
#include "sdk/library_function.h"
#include "sdk/video_player_api.h"

// A function of the video player library's table, e.g.
// QMD_VIDEO_FUNCTION(vpSeek).call_or(1000, player, position, flag).
#define QMD_VIDEO_FUNCTION(name) QMD_LIBRARY_FUNCTION(Library_Id_Video_Player, ::name, name)

namespace com::pluginsystem::sdk {

// The player handle as the library takes it: the pointer-sized value that
// vpCreatePlayerCtrl returned, carried over the pipe as an int64.
inline void* vp_player_handle(int64_t player) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(player));
}
inline int64_t vp_player_value(void* handle) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

// Each returns the library's answer unchanged, or its default when the
// function cannot be called: false, -1, -1.0 or an empty text.
bool sdk_vp_is_mute(void* player);
int32_t sdk_vp_get_volume(void* player);
float sdk_vp_get_play_rate(void* player);
float sdk_vp_get_play_limit(void* player);
int64_t sdk_vp_get_duration(void* player);
int64_t sdk_vp_get_current_pos(void* player);
bool sdk_vp_is_playing(void* player);
bool sdk_vp_is_paused(void* player);
// The library's pointer, null included.
const char* sdk_vp_get_sdk_version();
const char* sdk_vp_get_inside_subtitlelist(void* player);
int32_t sdk_vp_get_subtitle_offset(void* player);

}  // namespace com::pluginsystem::sdk
