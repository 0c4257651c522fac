#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/mojo/system.h"

namespace com::pluginsystem::plugin {

// What the four plugin servers share: the plugin id, the library path and
// the server manager's disconnect callback. Always owned by a shared_ptr.
class PluginServerImpl : private boost::noncopyable, public boost::enable_shared_from_this<PluginServerImpl> {
public:
    PluginServerImpl();
    virtual ~PluginServerImpl();

    // Stores id and path; an empty callback keeps the one stored before.
    virtual int initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback);
    virtual void uninitialize();
    // Hands a fatal task-pipe loss to the logic loop.
    virtual void process_disconnected();
    // The base serves only the pipe it was created with: a later one is closed.
    virtual void set_task_pipe_handle(mojo::ScopedMessagePipeHandle pipe);

    void process_disconnected_logic_thread();

    int plugin_id() const;
    std::string library_path() const;

private:
    // The members are set on the main thread and read on the logic loop.
    mutable boost::mutex mutex_;
    enum class State { kCreated, kInitialized, kUninitialized };
    State state_ = State::kCreated;
    // A loss reported before initialize; handed on by initialize.
    bool disconnect_pending_ = false;
    boost::function<void()> disconnect_callback_;
    int plugin_id_ = 0;
    std::string library_path_;
};

namespace internal {

class PluginServerFactory {
public:
    virtual ~PluginServerFactory() = default;
    virtual boost::shared_ptr<PluginServerImpl> create_server_impl(mojo::ScopedMessagePipeHandle pipe) = 0;
};

template <class T>
class PluginServerFactoryFor : public PluginServerFactory {
public:
    boost::shared_ptr<PluginServerImpl> create_server_impl(mojo::ScopedMessagePipeHandle pipe) override {
        return boost::make_shared<T>(std::move(pipe));
    }
};

}  // namespace internal
}  // namespace com::pluginsystem::plugin
