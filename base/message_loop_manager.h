#pragma once

#include <functional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/shared_ptr.hpp>

namespace com::pluginsystem::base::messageloop {

// The three message loops of the process. Callers ask message_loop_manager()
// each time they post and post nothing when it, or the loop, is empty.
class MessageLoopManager {
public:
    virtual ~MessageLoopManager() = default;
    virtual boost::shared_ptr<boost::asio::io_context> get_transfer_ios() = 0;
    virtual boost::shared_ptr<boost::asio::io_context> get_logic_ios() = 0;
    virtual boost::shared_ptr<boost::asio::io_context> get_database_ios() = 0;

protected:
    MessageLoopManager() = default;
    MessageLoopManager(const MessageLoopManager&) = delete;
    MessageLoopManager& operator=(const MessageLoopManager&) = delete;
};

// Counts one start; the first starts the transfer, logic and database loops.
bool initialize();
// From the next first start on, a loop's thread starts when the loop is
// first asked for (by a getter or a post), or (the default) with the loop,
// for a process that has work for few of the loops. A thread that cannot
// start on first use leaves the loop empty: the work is not posted.
void set_threads_on_first_use(bool on_first_use);
// Counts one stop; the stop that reaches 0 stops and joins the loops, and
// work still queued is dropped unrun.
void uninitialize();
// The manager while the loops run, else empty. Safe from any thread.
boost::shared_ptr<MessageLoopManager> message_loop_manager();

namespace detail {
template <class Work>
bool post_to(boost::shared_ptr<boost::asio::io_context> (MessageLoopManager::*get)(), Work&& work) {
    auto loops = message_loop_manager();
    if (!loops) return false;
    auto loop = ((*loops).*get)();
    if (!loop) return false;
    boost::asio::post(*loop, std::forward<Work>(work));
    return true;
}
}  // namespace detail

// Post `work` to the logic or the database loop; false, and `work` dropped
// unrun, when the loops do not run.
template <class Work>
bool post_to_logic_loop(Work&& work) {
    return detail::post_to(&MessageLoopManager::get_logic_ios, std::forward<Work>(work));
}
template <class Work>
bool post_to_database_loop(Work&& work) {
    return detail::post_to(&MessageLoopManager::get_database_ios, std::forward<Work>(work));
}

enum class Loop { kTransfer, kLogic, kDatabase };

// Runs `task` on `loop` and returns once it has run there (true) or was
// dropped unrun (false): the loops did not run, or stopped before it came
// up, in which case the wait ends with the stop. On that loop's own thread
// `task` runs in place. Runs after what was posted to the loop before it.
bool post_to_loop_and_wait(Loop loop, std::function<void()> task);

// True once, on the logic loop's own thread, for the line that reports that
// it stopped its own loop: no loop is left to post that line to, and this
// thread is where lines are delivered, so the log manager hands it over in
// place. Taking it clears it, so a callback that logs cannot recurse.
bool take_log_in_place();

}  // namespace com::pluginsystem::base::messageloop
