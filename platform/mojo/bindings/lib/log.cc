/*
 * Passes bindings errors to a process-wide handler, or to stderr when none is set.
 */
#include "platform/mojo/bindings/lib/log.h"

#include <atomic>
#include <cstdio>

namespace mojo {
namespace {
std::atomic<BindingsLogHandler> g_handler{nullptr};
}  // namespace

void SetBindingsLogHandler(BindingsLogHandler handler) {
    g_handler.store(handler);
}

namespace internal {
void LogBindingsError(const std::string& line) {
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    if (BindingsLogHandler handler = g_handler.load()) {
        handler(line);
        return;
    }
    std::fprintf(stderr, "[mojo] %s\n", line.c_str());
}
}  // namespace internal
}  // namespace mojo
