// The guard around the client's code where the hosts run it (the IPC thread,
// the logic loop): nothing it throws may reach the thread's loop.
#pragma once

#include <exception>

#include "base/internal_log.h"

namespace com::pluginsystem::plugin {

// Runs `call`; what it throws is logged as "`host` `what` exception[...]".
// The names are this system's own texts; nothing of the peer's is formatted.
template <class Call>
void call_client(const char* host, const char* what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "%s %s exception[%s]", host, what, e.what());
    } catch (...) {
        internal_log(PluginSDKLog_Error, "%s %s exception[unknown]", host, what);
    }
}

}  // namespace com::pluginsystem::plugin
