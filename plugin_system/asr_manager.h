// C++17, built with the same C++ standard library as libqmd (libstdc++).
//
// The speech-recognition service (plugin type 1004) as the client sees it:
//
//   #include "plugin_system/asr_manager.h"
//   #include "plugin_system/plugin_system.h"
//   using com::pluginsystem::base::service_from_packet;
//   using com::pluginsystem::plugin::AsrManager;
//
//   uint64_t address = 0;
//   if (plugin_sdk_get_plugin_service(1004, &address) == 0)
//       if (AsrManager* asr = service_from_packet<AsrManager>(address)) asr->asr_stop_recognition();
//
// Notifications arrive on the SDK's IPC thread, in the engine's order, after
// asr_init has stored the callback while the host was connected; none runs
// once asr_uninit has returned (unless asr_uninit is called from the
// callback itself). Every operation blocks the calling thread for at most
// one second and must not be called from the callback. The pointer stays
// valid until plugin_sdk_uninit.
#pragma once

#include <type_traits>

#include "base/packet.h"
#include "sdk/asr_api.h"

namespace com::pluginsystem::plugin {

// The text lives during the call only.
using AsrResultCallback = void (*)(asr::SPEECHCAPTURENOTIFY kind, const char* text);
static_assert(std::is_same_v<AsrResultCallback, asr::SpeechCaptureCallback>,
              "the client's callback is the engine's own");

class AsrManager {
public:
    virtual ~AsrManager() {}

    // The engine's result; 1000 when it is unavailable or did not answer.
    virtual int asr_init(AsrResultCallback callback) = 0;
    virtual int asr_uninit() = 0;
    // Always 0.
    virtual int asr_start_recognition(const char* param) = 0;
    virtual int asr_stop_recognition() = 0;
};

}  // namespace com::pluginsystem::plugin
