// The host program's logging entry points; the SDK library links its own.
#include <cstdarg>

#include "base/log_manager.h"

extern "C" int internal_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int handed = LogManager::post_formatted(level, format, args);
    va_end(args);
    return handed;
}

int statistic_log(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                  const std::string& text3) {
    LogManager::post_statistic(level, text1, text2, text3);
    return 0;
}
