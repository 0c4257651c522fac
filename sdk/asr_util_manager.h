#pragma once

#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "sdk/asr_api.h"

namespace com::pluginsystem::sdk {

// The host's way into the speech-recognition library (library id 1004).
// Stateless: each call resolves its function anew and returns the engine's
// result unchanged, or 1000 when the engine cannot be reached.
class AsrUtilManager : private boost::noncopyable, public boost::enable_shared_from_this<AsrUtilManager> {
public:
    AsrUtilManager();
    ~AsrUtilManager();

    int initialize();
    void uninitialize();

    int32_t init(asr::SpeechCaptureCallback callback);
    int32_t uninit();
    int32_t start(const char* param);
    int32_t stop();
};

}  // namespace com::pluginsystem::sdk

namespace com::pluginsystem::base {
// The adapter of the process's application object, empty when there is none.
boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager();
}  // namespace com::pluginsystem::base
