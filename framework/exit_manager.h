// The exit flag: once set by plugin_sdk_uninit, no log line, statistics
// line or client event is delivered until the library starts again.
#pragma once

#include <atomic>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace com::pluginsystem::base {

class ExitManager : private boost::noncopyable, public boost::enable_shared_from_this<ExitManager> {
public:
    // Created on first use, from any thread.
    static boost::shared_ptr<ExitManager> instance();

    ExitManager();
    virtual ~ExitManager();

    bool is_exit() const;
    // Sets the flag, tears the core down, then drops the process-wide
    // instance so that the next start begins with the flag clear.
    void set_exit();
    void release_instance();

private:
    std::atomic<bool> exiting_{false};
};

}  // namespace com::pluginsystem::base
