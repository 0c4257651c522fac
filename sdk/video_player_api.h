/*
 * Keeps the player library's interface in one table, so that each function's name and signature
 * are written once and every expansion agrees. Here the table becomes C prototypes;
 * QMD_VIDEO_FUNCTION takes the pointer type from such a prototype and turns the name into the text
 * looked up at run time. The lookup compares names alone and casts the address it finds to the
 * type given here, so a row whose parameters differ from the built library is still found and then
 * called with the wrong arguments. Change a row only together with the library that exports it.
 */
#pragma once

// What crosses the boundary of the video player library (library id 3): its
// records, the two callbacks it calls and every function the host resolves by
// name. The host and any library built with it share this one declaration.

#include <cstdint>

#include "sdk/video_player_records.h"

using VpMsgCallback = void (*)(void* context, void* player, MediaMessage& message);
using VpLogCallback = void (*)(void* context, int32_t level, const char* text);

// Every function of the library: name, result, parameters. A result of void
// marks a function whose result the host does not read.
#define QMD_VIDEO_PLAYER_FUNCTIONS(X)                                                                             \
    X(vpSetMsgCallback, void, (void* player, VpMsgCallback callback))                                             \
    X(vpSetLogCallback, void, (void* player, VpLogCallback callback))                                             \
    X(vpRelease, void, ())                                                                                        \
    X(vpSetFilePath, void, (void* player, const char* path))                                                      \
    X(vpSetDisplayHandle, void, (void* player, int64_t hwnd))                                                     \
    X(vpSetLogLevel, void, (void* player, int32_t level))                                                         \
    X(vpSetLogPath, void, (const char* path))                                                                     \
    X(vpSetCustomHttpHeader, void, (void* player, const char* header))                                            \
    X(vpSetPlayLoop, void, (void* player, int32_t loop))                                                          \
    X(vpSetUserAgent, void, (void* player, const char* user_agent))                                               \
    X(vpSetEnableMute, void, (void* player, bool enable))                                                         \
    X(vpSetSeekInfoStatsEnable, void, (void* player, bool enable))                                                \
    X(vpSetSummaryInfoStatsEnable, void, (void* player, bool enable))                                             \
    X(vpSetNetworkInfoStatsEnable, void, (void* player, bool enable))                                             \
    X(vpSetFrameShowStatsEnable, void, (void* player, bool enable))                                               \
    X(vpSetVideoStutterStatsEnable, void, (void* player, bool enable))                                            \
    X(vpSetPlayErrorEnable, void, (void* player, bool enable))                                                    \
    X(vpSetOutSyncStatsEnable, void, (void* player, bool enable))                                                 \
    X(vpSetEnableCustomHls, void, (void* player, bool enable))                                                    \
    X(vpSetIsAutoPlay, void, (void* player, bool enable))                                                         \
    X(vpSetDecodeMode, void, (void* player, int32_t mode))                                                        \
    X(vpSetControlBackhostOption, void, (void* player, bool flag, const char* option))                            \
    X(vpSetBackhostOption, void, (void* player, bool flag, int64_t value_1, int64_t value_2))                     \
    X(vpSetHttpsRollbackOption, void, (void* player, bool flag_1, bool flag_2, int64_t value_1, int32_t value_2)) \
    X(vpSetHttpdnsOption, void, (void* player, bool flag, const char* text_1, const char* text_2))                \
    X(vpSetDnsCacheOption, void, (void* player, int32_t value))                                                   \
    X(vpSetNoblockaddrinfoOption, void, (void* player, int32_t value))                                            \
    X(vpSetAudioRenderMode, void, (void* player, int32_t mode))                                                   \
    X(vpChangeSubtitle, void, (void* player, int32_t type, const char* subtitle))                                 \
    X(vpSetSubtitleOffsetTime, void, (void* player, int32_t offset))                                              \
    X(vpInit, int32_t, ())                                                                                        \
    X(vpCreatePlayerCtrl, void*, (int64_t value))                                                                 \
    X(vpStart, int32_t, (void* player))                                                                           \
    X(vpPlay, int32_t, (void* player))                                                                            \
    X(vpPause, int32_t, (void* player))                                                                           \
    X(vpStop, int32_t, (void* player))                                                                            \
    X(vpDestoryPlayerCtrl, int32_t, (void* player))                                                               \
    X(vpAdjustVolume, int32_t, (void* player, int32_t volume))                                                    \
    X(vpSetPlaySpeed, int32_t, (void* player, float speed, int32_t value))                                        \
    X(vpSeek, int32_t, (void* player, int32_t position, bool flag))                                               \
    X(vpRefreshZolinsideSubtitle, int32_t, (void* player, const char* text))                                      \
    X(vpSaveImageAtCurrentTime, void, (void* player, const char* path))                                           \
    X(vpGetDuration, int64_t, (void* player))                                                                     \
    X(vpGetCurrentPosition, int64_t, (void* player))                                                              \
    X(vpSetParam, void, (void* player, int32_t kind, void* record))                                               \
    X(vpSetClutMixRate, void, (void* player, float rate))                                                         \
    X(vpCheckVideoIntelligentHDSupport, bool, ())                                                                 \
    X(vpSetEffectParams, int32_t, (void* player, TVpSoundsEffectRecord* record, bool flag))                       \
    X(vpIsEnableMute, bool, (void* player))                                                                       \
    X(vpGetVolume, int32_t, (void* player))                                                                       \
    X(vpGetPlayRate, float, (void* player))                                                                       \
    X(vpGetSpeedLimit, int32_t, (void* player))                                                                   \
    X(vpIsPlaying, bool, (void* player))                                                                          \
    X(vpIsPaused, bool, (void* player))                                                                           \
    X(vpGetSdkVersion, const char*, ())                                                                           \
    X(vpGetInsideSubtitleList, const char*, (void* player))                                                       \
    X(vpGetSubtitleOffsetTime, int32_t, (void* player))

// Turns one row into one prototype: the vpSeek row becomes "int32_t vpSeek(void* player, int32_t
// position, bool flag);" and the vpRelease row "void vpRelease();". The parameter list keeps its
// own parentheses, because without them its commas would split it into further macro arguments,
// and a function without parameters still has to pass "()". The semicolon belongs here since the
// table puts nothing between its rows. Another user of the table can pass its own three-argument
// macro to get something else from the same rows, such as a list of names.
#define QMD_VIDEO_PLAYER_DECLARE(name, result, params) result name params;
extern "C" {
// C linkage keeps the names unmangled, so the text made from a row is the very name the library
// exports; it also rules out two rows with the same name and different parameters. These are
// declarations only: the host uses them inside decltype, which needs no definition, so it links
// without the player library. A library that includes this header and defines a function with
// another signature fails to compile. Rows with a void result have to be called through
// LibraryFunction::call, because call_or casts the result to the fallback's type and a void result
// cannot be cast to a value.
QMD_VIDEO_PLAYER_FUNCTIONS(QMD_VIDEO_PLAYER_DECLARE)
}
#undef QMD_VIDEO_PLAYER_DECLARE
