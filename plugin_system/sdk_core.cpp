#include "plugin_system/sdk_core.h"

#include <exception>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/message_loop_manager.h"
#include "base/text_util.h"
#include "framework/app_logic_center.h"
#include "plugin_system/exit_manager.h"

namespace com::pluginsystem::base {

namespace {

struct EventSlot {
    // Held while the callback runs, so that a cleared callback never runs again.
    boost::recursive_mutex mutex;
    PluginSDKEventCallback callback = nullptr;
};

// This and the core holder are never destroyed: a client may exit while
// one of its threads, or a loop, is still inside the library.
EventSlot& event_slot() {
    static EventSlot* const slot = new EventSlot();
    return *slot;
}

}  // namespace

SafeRefcountObject<plugin::AppLogicCenter>& g_object_sdk_core() {
    static auto* const holder = new SafeRefcountObject<plugin::AppLogicCenter>();
    return *holder;
}

int uninitialize_sdk_core() {
    // The core goes when the last counted reference, maybe a concurrent
    // export's, is released. The loops are counted down even when the
    // core's teardown throws.
    std::exception_ptr failure;
    try {
        g_object_sdk_core().uninitialize();
    } catch (...) {
        failure = std::current_exception();
    }
    messageloop::uninitialize();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

void set_event_callback(PluginSDKEventCallback callback) {
    EventSlot& slot = event_slot();
    boost::lock_guard<boost::recursive_mutex> lock(slot.mutex);
    slot.callback = callback;
}

bool notify_event(int type, const std::string& data) {
    if (ExitManager::instance()->is_exit()) return false;
    EventSlot& slot = event_slot();
    boost::lock_guard<boost::recursive_mutex> lock(slot.mutex);
    if (!slot.callback) return false;
    slot.callback(type, data.c_str(), static_cast<int>(data.size()));
    return true;
}

bool notify_plugin_unloaded(int plugin_id) {
    boost::property_tree::ptree tree;
    tree.put("id", std::to_string(plugin_id));
    return notify_event(PluginSDKEvent_Plugin_Unloaded, convert_ptree_to_string(tree));
}

}  // namespace com::pluginsystem::base
