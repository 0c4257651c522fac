// Where the bindings report connection errors and refused messages.
#pragma once

#include <string>

namespace mojo {

// Receives one line per bindings error; null restores the default (stderr).
using BindingsLogHandler = void (*)(const std::string& line);
void SetBindingsLogHandler(BindingsLogHandler handler);

namespace internal {
void LogBindingsError(const std::string& line);
}  // namespace internal

}  // namespace mojo
