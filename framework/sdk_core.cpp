#include "framework/sdk_core.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include "base/message_loop_manager.h"
#include "base/text_util.h"
#include "framework/app_logic_center.h"
#include "framework/exit_manager.h"

namespace com::pluginsystem::base {

namespace {

// The event-callback lock: held by the thread calling the client (again
// by the same thread for an event raised from inside the callback), so that
// a cleared callback never runs again. Built on a condition variable rather
// than a mutex so that a raiser waiting for it gives up as soon as the
// callback is cleared: the client may call plugin_sdk_uninit from inside its
// callback, which joins the loops, the waiting raiser's among them.
struct EventSlot {
    std::mutex mutex;  // guards the fields below
    std::condition_variable released;
    PluginSDKEventCallback callback = nullptr;
    std::thread::id owner;  // the thread inside the callback, if any
    int depth = 0;          // nested calls on that thread
};

// This and the core holder are never destroyed: a client may exit while
// one of its threads, or a loop, is still inside the library.
EventSlot& event_slot() {
    static EventSlot* const slot = new EventSlot();
    return *slot;
}

// Lets a raiser's turn end, also when the client's callback throws.
class CallbackTurn {
public:
    explicit CallbackTurn(EventSlot& slot) : slot_(slot) {
        slot_.owner = std::this_thread::get_id();
        ++slot_.depth;
    }
    ~CallbackTurn() {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        if (--slot_.depth == 0) {
            slot_.owner = std::thread::id();
            slot_.released.notify_all();
        }
    }

private:
    EventSlot& slot_;
};

}  // namespace

SafeRefcountObject<plugin::AppLogicCenter>& g_object_sdk_core() {
    static auto* const holder = new SafeRefcountObject<plugin::AppLogicCenter>();
    return *holder;
}

int uninitialize_sdk_core() {
    // The core goes when the last counted reference, maybe a concurrent
    // export's, is released. The loops are counted down even when the
    // core's teardown throws. A client's boost thread with an interruption
    // pending must not throw out of a join: the loop thread would run on,
    // detached, beside the loops of the next init. The request stays pending.
    boost::this_thread::disable_interruption no_interruption;
    std::exception_ptr failure;
    try {
        g_object_sdk_core().uninitialize();
    } catch (...) {
        failure = std::current_exception();
    }
    messageloop::uninitialize();
    if (failure) std::rethrow_exception(failure);
    return PluginSDK_Succeed;
}

void set_event_callback(PluginSDKEventCallback callback) {
    EventSlot& slot = event_slot();
    std::unique_lock<std::mutex> lock(slot.mutex);
    // A callback running on another thread returns first.
    if (slot.owner != std::this_thread::get_id()) slot.released.wait(lock, [&slot] { return slot.depth == 0; });
    slot.callback = callback;
    // Raisers waiting for their turn see a cleared callback and give up.
    slot.released.notify_all();
}

bool notify_event(int type, const std::string& data) {
    if (ExitManager::instance()->is_exit()) return false;
    EventSlot& slot = event_slot();
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (slot.owner != std::this_thread::get_id())
        slot.released.wait(lock, [&slot] { return slot.depth == 0 || !slot.callback; });
    const PluginSDKEventCallback callback = slot.callback;
    if (!callback) return false;
    CallbackTurn turn(slot);
    lock.unlock();
    callback(type, data.c_str(), static_cast<int>(data.size()));
    return true;
}

bool notify_plugin_unloaded(int plugin_id) {
    boost::property_tree::ptree tree;
    tree.put("id", std::to_string(plugin_id));
    return notify_event(PluginSDKEvent_Plugin_Unloaded, convert_ptree_to_string(tree));
}

}  // namespace com::pluginsystem::base
