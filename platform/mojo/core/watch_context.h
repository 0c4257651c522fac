// What an endpoint tells a watcher. Implemented by SimpleWatcher.
//
// Threading: Notify is called from any thread with no endpoint lock held.
#pragma once

#include <cstdint>

#include "platform/mojo/system.h"

namespace mojo {
namespace core {

class WatchContext {
public:
    virtual ~WatchContext() = default;
    // from_io: raised by the IO thread's readiness handling, so a watcher
    // whose runner is the IO thread may run at once.
    virtual void Notify(uint64_t watch_id, MojoResult result, HandleSignalsState state, bool from_io) = 0;
};

}  // namespace core
}  // namespace mojo
