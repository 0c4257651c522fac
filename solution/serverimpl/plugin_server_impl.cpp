#include "solution/serverimpl/plugin_server_impl.h"

#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/internal_log.h"
#include "base/message_loop_manager.h"

namespace com::pluginsystem::plugin {

PluginServerImpl::PluginServerImpl() = default;
PluginServerImpl::~PluginServerImpl() = default;

int PluginServerImpl::initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) {
    bool lost_before = false;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        library_path_ = std::move(library_path);
        plugin_id_ = plugin_id;
        if (!disconnect_callback.empty()) disconnect_callback_ = std::move(disconnect_callback);
        state_ = State::kInitialized;
        lost_before = std::exchange(disconnect_pending_, false);
    }
    // A server serves from its construction on: its pipe may have gone
    // before anyone was told where to report the loss.
    if (lost_before) process_disconnected();
    return 0;
}

void PluginServerImpl::uninitialize() {
    boost::function<void()> dropped;
    boost::lock_guard<boost::mutex> lock(mutex_);
    plugin_id_ = 0;
    library_path_.clear();
    dropped.swap(disconnect_callback_);
    state_ = State::kUninitialized;
    disconnect_pending_ = false;
}

void PluginServerImpl::process_disconnected() {
    {
        // Until initialize the server may not be owned yet (the loss can
        // come while it is still being made): remember it instead.
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (state_ == State::kCreated) {
            disconnect_pending_ = true;
            return;
        }
    }
    base::messageloop::post_to_logic_loop(
        boost::bind(&PluginServerImpl::process_disconnected_logic_thread, shared_from_this()));
}

void PluginServerImpl::process_disconnected_logic_thread() {
    boost::function<void()> callback;
    int plugin_id;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        plugin_id = plugin_id_;
        callback = disconnect_callback_;
    }
    internal_log(PluginSDKLog_Error, "PluginServerImpl::on_disconnect_error %d", plugin_id);
    // Run outside the lock: the callback stops the service, which comes back
    // here through uninitialize.
    if (!callback.empty()) callback();
}

void PluginServerImpl::set_task_pipe_handle(mojo::ScopedMessagePipeHandle) {}

int PluginServerImpl::plugin_id() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return plugin_id_;
}

std::string PluginServerImpl::library_path() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return library_path_;
}

}  // namespace com::pluginsystem::plugin
