#include "framework/configmanager/plugin_config_processor.h"

#include "base/internal_log.h"

namespace com::pluginsystem::plugin {

PluginConfigProcessor::PluginConfigProcessor(int64_t request_id, Completion completion)
    : request_id_(request_id), completion_(std::move(completion)) {}

PluginConfigProcessor::~PluginConfigProcessor() = default;

int PluginConfigProcessor::start() {
    internal_log(PluginSDKLog_Error, "PluginConfigProcessor::start request[%lld] refused, HTTP stack not built",
                 static_cast<long long>(request_id_));
    return PluginSDK_Error_Not_Init;
}

void PluginConfigProcessor::cancel() {
    completion_.clear();
}

}  // namespace com::pluginsystem::plugin
