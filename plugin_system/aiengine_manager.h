// C++17, built with the same C++ standard library as libqmd (libstdc++): the
// result record holds std::vector and std::string.
//
// The OCR service (plugin type 1003) as the client sees it:
//
//   #include "plugin_system/aiengine_manager.h"
//   #include "plugin_system/plugin_system.h"
//   using com::pluginsystem::base::service_from_packet;
//   using com::pluginsystem::plugin::AIEngineManager;
//
//   uint64_t address = 0;
//   if (plugin_sdk_get_plugin_service(1003, &address) == 0)
//       if (AIEngineManager* engine = service_from_packet<AIEngineManager>(address)) engine->aiengine_init();
//
// The result record is the engine library's own. Results arrive on the SDK's
// IPC thread; init and uninit block the calling thread for at most one
// second and must not be called from a result callback. The pointer stays
// valid until plugin_sdk_uninit.
#pragma once

#include <type_traits>

#include "base/packet.h"
#include "sdk/aiengine_api.h"

namespace com::pluginsystem::plugin {

// Called once per accepted request, with its cookie; the record lives
// during the call only.
using AIEngineOcrCallback = void (*)(int cookie, const aiengine::OcrResult* result);
static_assert(std::is_same_v<AIEngineOcrCallback, aiengine::OcrResultCallback>,
              "the client's callback is the engine's own");

class AIEngineManager {
public:
    virtual ~AIEngineManager() {}

    // The engine's result; 1000 when it is unavailable or did not answer.
    virtual int aiengine_init() = 0;
    virtual int aiengine_uninit() = 0;
    // 0 when the request was sent (*cookie then names it), 6 for a null
    // argument or a host that is not connected.
    virtual int aiengine_ocr(const char* input, bool flag_1, bool flag_2, int* cookie,
                             AIEngineOcrCallback callback) = 0;
};

}  // namespace com::pluginsystem::plugin
