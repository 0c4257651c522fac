/*
 * Each method looks up its function in the speech-recognition library when it is called and hands
 * the arguments over as they are, so a library installed later works without restarting the
 * manager.
 */
#include "sdk/asr_util_manager.h"

#include "base/plugin_sdk_define.h"
#include "sdk/library_function.h"

namespace com::pluginsystem::sdk {

namespace {

// The qualified name supplies only the pointer type through decltype; the last argument becomes
// the text "InitSDK" that is looked up.
const auto kInit = QMD_LIBRARY_FUNCTION(Library_Id_Asr, asr::InitSDK, InitSDK);
const auto kUninit = QMD_LIBRARY_FUNCTION(Library_Id_Asr, asr::UnInitSDK, UnInitSDK);
const auto kStart = QMD_LIBRARY_FUNCTION(Library_Id_Asr, asr::StartSpeechCapture, StartSpeechCapture);
const auto kStop = QMD_LIBRARY_FUNCTION(Library_Id_Asr, asr::StopSpeechCapture, StopSpeechCapture);

// Typed int32_t, so that call_or deduces int32_t as its return type.
constexpr int32_t kUnavailable = PluginSDK_Error_Plugin_Unavailable;

}  // namespace

AsrUtilManager::AsrUtilManager() = default;
AsrUtilManager::~AsrUtilManager() = default;

int AsrUtilManager::initialize() {
    return PluginSDK_Succeed;
}

void AsrUtilManager::uninitialize() {}

int32_t AsrUtilManager::init(asr::SpeechCaptureCallback callback) {
    return kInit.call_or(kUnavailable, callback);
}

int32_t AsrUtilManager::uninit() {
    return kUninit.call_or(kUnavailable);
}

int32_t AsrUtilManager::start(const char* param) {
    return kStart.call_or(kUnavailable, param);
}

int32_t AsrUtilManager::stop() {
    return kStop.call_or(kUnavailable);
}

}  // namespace com::pluginsystem::sdk
