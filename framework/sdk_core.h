// Process-wide state of the SDK library behind its C interface: the core
// holder, the client's event callback and the shutdown of the core.
#pragma once

#include <string>

#include "base/safe_refcount_object.h"
#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::plugin {
class AppLogicCenter;
}

namespace com::pluginsystem::base {

// Holds the SDK core while the library is initialised.
SafeRefcountObject<plugin::AppLogicCenter>& g_object_sdk_core();

// The second half of plugin_sdk_uninit: counts the core and the loops down.
int uninitialize_sdk_core();

// Waits for a callback running on another thread to return; once null is
// stored, no new callback starts.
void set_event_callback(PluginSDKEventCallback callback);
// Delivers one client event on the calling thread, one callback at a time
// (an event raised from inside the callback is delivered in place); false
// when none was delivered (no callback, the library is shutting down, or
// the callback was cleared while this event waited for its turn).
bool notify_event(int type, const std::string& data);
// Event 1: {"id":"<plugin id>"} and a line feed.
bool notify_plugin_unloaded(int plugin_id);

}  // namespace com::pluginsystem::base
