/*
 * Calls the AI engine library through three bound functions and remembers in one flag whether the
 * engine could be reached. The engine is initialized by the first ocr call rather than by
 * initialize, which does nothing. While the engine stays unavailable the flag stays false, so each
 * further ocr call tries again.
 */
#include "sdk/aiengine_util_manager.h"

#include <boost/thread/lock_guard.hpp>

#include "base/internal_log.h"
#include "sdk/library_function.h"

namespace com::pluginsystem::sdk {

namespace {

const auto kEngineInit = QMD_LIBRARY_FUNCTION(Library_Id_Ai_Engine, aiengine::ai_engine_init, ai_engine_init);
const auto kEngineOcr = QMD_LIBRARY_FUNCTION(Library_Id_Ai_Engine, aiengine::ai_engine_ocr, ai_engine_ocr);
const auto kEngineUninit = QMD_LIBRARY_FUNCTION(Library_Id_Ai_Engine, aiengine::ai_engine_uninit, ai_engine_uninit);

}  // namespace

AIEngineUtilManager::AIEngineUtilManager() = default;
AIEngineUtilManager::~AIEngineUtilManager() = default;

int AIEngineUtilManager::initialize() {
    return PluginSDK_Succeed;
}

void AIEngineUtilManager::uninitialize() {}

int32_t AIEngineUtilManager::init() {
    const int32_t result = kEngineInit.call_or<int32_t>(PluginSDK_Error_Plugin_Unavailable, &sdk_log_callback);
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    // Any answer but the unavailable code sets the flag, even an error code from the engine
    // itself.
    inited_ = result != PluginSDK_Error_Plugin_Unavailable;
    return result;
}

// Holding the mutex across the test and the call lets one thread at a time initialize the engine
// here; init locks it again, which is why it is recursive.
void AIEngineUtilManager::check_init() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (!inited_) init();
}

bool AIEngineUtilManager::ocr(const std::string& input, bool flag_1, bool flag_2, int* context,
                              aiengine::OcrResultCallback callback) {
    check_init();
    if (!inited_) {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (!inited_) {
            internal_log(PluginSDKLog_Warning, "ocr: aiengine is not inited");
            return false;
        }
    }
    return kEngineOcr.call(input.c_str(), flag_1, flag_2, context, callback);
}

int32_t AIEngineUtilManager::uninit() {
    if (!inited_) {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (!inited_) {
            internal_log(PluginSDKLog_Warning, "uninit: aiengine is not inited");
            return PluginSDK_Error_Plugin_Unavailable;
        }
    }
    return kEngineUninit.call_or<int32_t>(PluginSDK_Error_Plugin_Unavailable);
}

// The engine's own level is dropped, so its errors are logged as information too.
void sdk_log_callback(aiengine::AISDKLogClass, const std::string& text) {
    internal_log(PluginSDKLog_Info, "%s", text.c_str());
}

}  // namespace com::pluginsystem::sdk
