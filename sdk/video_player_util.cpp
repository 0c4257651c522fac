/*
 * Reads player values by looking up one library function per getter and passing the handle through
 * unchecked. A default such as -1 looks the same as a library answer of -1, so callers cannot tell
 * the two apart.
 */
#include "sdk/video_player_util.h"

namespace com::pluginsystem::sdk {

namespace {
// Static storage, so the pointer stays valid after the getter returns.
const char kEmptyText[] = "";
}

bool sdk_vp_is_mute(void* player) {
    return QMD_VIDEO_FUNCTION(vpIsEnableMute).call_or(false, player);
}

int32_t sdk_vp_get_volume(void* player) {
    return QMD_VIDEO_FUNCTION(vpGetVolume).call_or<int32_t>(-1, player);
}

float sdk_vp_get_play_rate(void* player) {
    return QMD_VIDEO_FUNCTION(vpGetPlayRate).call_or(-1.0f, player);
}

float sdk_vp_get_play_limit(void* player) {
    // The library answers with an int32_t; the float fallback makes call_or convert it, so 3 is
    // returned as 3.0f.
    return QMD_VIDEO_FUNCTION(vpGetSpeedLimit).call_or(-1.0f, player);
}

int64_t sdk_vp_get_duration(void* player) {
    // Without the explicit int64_t the plain -1 would make the result an int and cut durations
    // above 2147483647.
    return QMD_VIDEO_FUNCTION(vpGetDuration).call_or<int64_t>(-1, player);
}

int64_t sdk_vp_get_current_pos(void* player) {
    return QMD_VIDEO_FUNCTION(vpGetCurrentPosition).call_or<int64_t>(-1, player);
}

bool sdk_vp_is_playing(void* player) {
    return QMD_VIDEO_FUNCTION(vpIsPlaying).call_or(false, player);
}

bool sdk_vp_is_paused(void* player) {
    return QMD_VIDEO_FUNCTION(vpIsPaused).call_or(false, player);
}

const char* sdk_vp_get_sdk_version() {
    return QMD_VIDEO_FUNCTION(vpGetSdkVersion).call_or(kEmptyText);
}

const char* sdk_vp_get_inside_subtitlelist(void* player) {
    return QMD_VIDEO_FUNCTION(vpGetInsideSubtitleList).call_or(kEmptyText, player);
}

int32_t sdk_vp_get_subtitle_offset(void* player) {
    return QMD_VIDEO_FUNCTION(vpGetSubtitleOffsetTime).call_or<int32_t>(-1, player);
}

}  // namespace com::pluginsystem::sdk
