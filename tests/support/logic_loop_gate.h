#pragma once
// Holds the SDK's logic loop from construction until open() or the gate's
// end, so that whatever is posted meanwhile queues up behind it.
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/message_loop_manager.h"

namespace qmd_test {

class LogicLoopGate {
public:
    LogicLoopGate() {
        // The loop holds only the shared state: the gate may be gone before
        // the loop wakes.
        auto state = state_;
        EXPECT_TRUE(com::pluginsystem::base::messageloop::post_to_logic_loop([state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return state->open; });
        }));
    }
    ~LogicLoopGate() { open(); }
    LogicLoopGate(const LogicLoopGate&) = delete;
    LogicLoopGate& operator=(const LogicLoopGate&) = delete;

    void open() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qmd_test
