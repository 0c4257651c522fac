#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace com::pluginsystem::plugin {

// The process-wide pointer through which a library's own threads reach the
// newest server of a kind. The mutex is held while the server handles an
// event, so a server that unregisters in its destructor cannot be destroyed
// under an event; events that come without a server are dropped.
template <typename Server>
class LiveServer {
public:
    void set(Server* server) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        server_ = server;
    }
    // Only the registered server clears it: a newer one keeps the events.
    void clear(Server* server) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (server_ == server) server_ = nullptr;
    }
    template <typename Handle>
    void with(Handle&& handle) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (server_) handle(*server_);
    }

private:
    boost::mutex mutex_;
    Server* server_ = nullptr;
};

}  // namespace com::pluginsystem::plugin
