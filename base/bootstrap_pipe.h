// What both ends of the bootstrap pipe agree on: the SDK attaches the pipe to
// its invitation under this name, the host program takes it out under the
// same, and each task pipe travels on it in one raw message.
#pragma once

#include <string>

namespace com::pluginsystem::base {

// "lumacor_plugin_pipe" followed by the decimal plugin id.
inline std::string bootstrap_pipe_name(int plugin_id) {
    return "lumacor_plugin_pipe" + std::to_string(plugin_id);
}

// The payload of the message that carries one task pipe: "MessagePipe" with
// its terminating zero.
constexpr char kTaskPipeMessage[] = "MessagePipe";
static_assert(sizeof(kTaskPipeMessage) == 12, "the bootstrap message is 12 bytes");

}  // namespace com::pluginsystem::base
