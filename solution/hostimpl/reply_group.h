// The reply slots that one task pipe carries the replies of: when that pipe
// is gone, the waits of all of them end together. Each slot joins its group
// as it is built, so none is left out of the list by hand.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "base/tagged_reply.h"

namespace com::pluginsystem::plugin {

class ReplyGroup {
public:
    // A reply slot of `group`; the group must outlive it (both are usually
    // members of one process-wide state, the group first).
    template <class T>
    class Slot : public base::TaggedReply<T> {
    public:
        explicit Slot(ReplyGroup& group, T initial = T()) : base::TaggedReply<T>(std::move(initial)) {
            group.abandons_.push_back([this] { this->abandon(); });
        }
    };

    ReplyGroup() = default;
    ReplyGroup(const ReplyGroup&) = delete;
    ReplyGroup& operator=(const ReplyGroup&) = delete;

    // Ends the waits of every call begun so far on each slot, unanswered.
    // Slots join only while the state is built, so this reads the list
    // unlocked.
    void abandon() const {
        for (const auto& abandon : abandons_) abandon();
    }

private:
    std::vector<std::function<void()>> abandons_;
};

}  // namespace com::pluginsystem::plugin
