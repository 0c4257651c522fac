#include "framework/exit_manager.h"

#include <mutex>

#include "framework/sdk_core.h"

namespace com::pluginsystem::base {

namespace {

struct InstanceSlot {
    std::mutex mutex;
    boost::shared_ptr<ExitManager> instance;
};

// Never destroyed: every log line of every thread reads it, also while
// the process exits.
InstanceSlot& instance_slot() {
    static InstanceSlot* const slot = new InstanceSlot();
    return *slot;
}

}  // namespace

boost::shared_ptr<ExitManager> ExitManager::instance() {
    InstanceSlot& slot = instance_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.instance) slot.instance.reset(new ExitManager());
    return slot.instance;
}

ExitManager::ExitManager() = default;
ExitManager::~ExitManager() = default;

bool ExitManager::is_exit() const {
    return exiting_.load();
}

void ExitManager::set_exit() {
    exiting_.store(true, std::memory_order_seq_cst);
    release_instance();
}

void ExitManager::release_instance() {
    // Whatever the teardown throws, the instance whose flag is set goes, or
    // every later line and event of the process would be dropped.
    struct DropInstance {
        ~DropInstance() {
            InstanceSlot& slot = instance_slot();
            std::lock_guard<std::mutex> lock(slot.mutex);
            slot.instance.reset();
        }
    } drop;
    uninitialize_sdk_core();
}

}  // namespace com::pluginsystem::base
