#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "sdk/aiengine_api.h"

namespace com::pluginsystem::sdk {

// The host's way into the AI engine library (library id 1003). Its one state
// is whether the engine answered its initialisation with anything but 1000.
class AIEngineUtilManager : private boost::noncopyable, public boost::enable_shared_from_this<AIEngineUtilManager> {
public:
    AIEngineUtilManager();
    ~AIEngineUtilManager();

    int initialize();
    void uninitialize();

    // Always calls "ai_engine_init"; 1000 when the engine cannot be reached.
    int32_t init();
    // Initialises the engine once, on first need.
    void check_init();
    // True when the engine accepted the request and will report it through
    // `callback` under the context it wrote.
    bool ocr(const std::string& input, bool flag_1, bool flag_2, int* context, aiengine::OcrResultCallback callback);
    // 1000 when the engine was never initialised or cannot be reached.
    int32_t uninit();

    bool is_inited() const { return inited_.load(); }

private:
    boost::recursive_mutex mutex_;
    // Read once without the mutex and again under it, so it is atomic.
    std::atomic<bool> inited_{false};
};

// The engine's log lines: logged unchanged at level 16, never as a format.
void sdk_log_callback(aiengine::AISDKLogClass level, const std::string& text);

}  // namespace com::pluginsystem::sdk

namespace com::pluginsystem::base {
// The adapter of the process's application object, empty when there is none.
boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager();
}  // namespace com::pluginsystem::base
