// The SDK library's logging entry points: silent while the library shuts down.
#include <cstdarg>

#include "base/log_manager.h"
#include "framework/exit_manager.h"

using com::pluginsystem::base::ExitManager;

extern "C" int internal_log(int level, const char* format, ...) {
    // Returns before va_start, so no argument is read once exit is set; otherwise the caller gets
    // post_formatted's value.
    if (ExitManager::instance()->is_exit()) return 0;
    va_list args;
    va_start(args, format);
    const int handed = LogManager::post_formatted(level, format, args);
    va_end(args);
    return handed;
}

int statistic_log(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                  const std::string& text3) {
    if (!ExitManager::instance()->is_exit()) LogManager::post_statistic(level, text1, text2, text3);
    // The result is 0 whether the entry was posted or dropped, so callers cannot tell the two
    // apart.
    return 0;
}
