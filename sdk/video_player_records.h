#pragma once

// C++17, built with the same C++ standard library as libqmd (libstdc++): the
// P2P parameter records hold std::string.
//
// The records of the video player library: what it hands the host (player
// events) and what the host fills for it. The client of the SDK fills and
// reads the very same records, so this one declaration serves all three.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// One player event, as the library hands it to the event callback (not the
// mojom struct of the same name). Read during the callback only. Every field
// reaches the client's message callback unchanged; the meanings are the
// player library's.
struct MediaMessage {
    int32_t value_1;    // first integer of the event
    int32_t value_2;    // second integer
    int32_t value_3;    // third integer
    const char* text;   // the library's may be null; the client's is "" then
    int64_t value64_1;  // first 64-bit value
    int64_t value64_2;  // second 64-bit value
};

static_assert(offsetof(MediaMessage, value_2) == 4 && offsetof(MediaMessage, value_3) == 8 &&
                  offsetof(MediaMessage, text) == 16 && offsetof(MediaMessage, value64_1) == 24 &&
                  offsetof(MediaMessage, value64_2) == 32 && sizeof(MediaMessage) == 40,
              "media message: three int32, a text pointer, two int64");

// P2P parameters of vpSetParam, kind 0. The client fills them; they travel
// by these names as JSON text and the host rebuilds the record for the
// library (meanings are the library's).
struct TVpP2pCommon {
    std::string fs_id;
    std::string md5;
    int32_t web_type = 0;
    std::string uk;
    std::string puk;
    std::string p2p_ip_port;
    std::string path;
    std::string type;
};

// Kind 1.
struct TVpP2pSmooth {
    std::string md5;
    std::string type;
};

// Kind 2.
struct TVpP2pOrigin {
    std::string app_ver;
    std::string p2p_ver;
};

static_assert(std::is_standard_layout_v<TVpP2pCommon> && std::is_standard_layout_v<TVpP2pSmooth> &&
                  std::is_standard_layout_v<TVpP2pOrigin>,
              "p2p records are plain field sequences");
static_assert(offsetof(TVpP2pCommon, fs_id) == 0 && offsetof(TVpP2pCommon, md5) == sizeof(std::string) &&
                  offsetof(TVpP2pCommon, web_type) == 2 * sizeof(std::string) &&
                  offsetof(TVpP2pCommon, uk) == 2 * sizeof(std::string) + alignof(std::string) &&
                  offsetof(TVpP2pCommon, puk) == offsetof(TVpP2pCommon, uk) + sizeof(std::string) &&
                  offsetof(TVpP2pCommon, p2p_ip_port) == offsetof(TVpP2pCommon, uk) + 2 * sizeof(std::string) &&
                  offsetof(TVpP2pCommon, path) == offsetof(TVpP2pCommon, uk) + 3 * sizeof(std::string) &&
                  offsetof(TVpP2pCommon, type) == offsetof(TVpP2pCommon, uk) + 4 * sizeof(std::string) &&
                  sizeof(TVpP2pCommon) == offsetof(TVpP2pCommon, uk) + 5 * sizeof(std::string),
              "common p2p record: fs_id, md5, web_type, uk, puk, p2p_ip_port, path, type");
static_assert(sizeof(TVpP2pSmooth) == 2 * sizeof(std::string) && offsetof(TVpP2pSmooth, type) == sizeof(std::string),
              "smooth p2p record: md5, type");
static_assert(sizeof(TVpP2pOrigin) == 2 * sizeof(std::string) && offsetof(TVpP2pOrigin, p2p_ver) == sizeof(std::string),
              "origin p2p record: app_ver, p2p_ver");

// Sound effect tables of vpSetEffectParams.
struct TVpSoundsEffectRecord {
    float float_values_1[10];
    int32_t int_values[5];
    float float_values_2[10];
};

static_assert(offsetof(TVpSoundsEffectRecord, int_values) == 40 &&
                  offsetof(TVpSoundsEffectRecord, float_values_2) == 60 && sizeof(TVpSoundsEffectRecord) == 100,
              "sound effect record: 10 floats, 5 int32, 10 floats");
