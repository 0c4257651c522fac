#pragma once

// C++17.
//
// What crosses the boundary of the speech-recognition library (library id 1004).

#include <cstdint>

namespace com::pluginsystem::asr {

// Numbered like the mojom enum of the same name; passed through unchanged.
enum SPEECHCAPTURENOTIFY : int32_t {
    SPEECHCAPTURENOTIFY_LOG = 0,
    SPEECHCAPTUREEVENT_SUCC = 1,
    SPEECHCAPTUREEVENT_ERR = 2,
};

static_assert(sizeof(SPEECHCAPTURENOTIFY) == 4, "the notification kind is an int32");

// The text is valid only during the call and may come from any engine thread.
using SpeechCaptureCallback = void (*)(SPEECHCAPTURENOTIFY kind, const char* text);

extern "C" {
int32_t InitSDK(SpeechCaptureCallback callback);
int32_t UnInitSDK();
int32_t StartSpeechCapture(const char* param);
int32_t StopSpeechCapture();
}

using InitSDKFunc = decltype(&InitSDK);
using UnInitSDKFunc = decltype(&UnInitSDK);
using StartSpeechCaptureFunc = decltype(&StartSpeechCapture);
using StopSpeechCaptureFunc = decltype(&StopSpeechCapture);

}  // namespace com::pluginsystem::asr
