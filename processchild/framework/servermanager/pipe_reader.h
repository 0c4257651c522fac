#pragma once

#include <memory>

#include <boost/function.hpp>

#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace com::pluginsystem::plugin {

// Watches the bootstrap pipe: each message carries one task pipe. Lives on
// the thread that built it; its callbacks run there.
class PipeReader {
public:
    using ReadyCallback = boost::function<void(mojo::ScopedHandleBase<mojo::MessagePipeHandle>&)>;
    using ErrorCallback = boost::function<void()>;

    explicit PipeReader(mojo::ScopedHandleBase<mojo::MessagePipeHandle> pipe);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // An empty ready callback changes nothing.
    void set_ready_callback(int plugin_id, ReadyCallback ready, ErrorCallback error);
    void on_readable(unsigned int result);

private:
    void report_lost();

    mojo::ScopedHandleBase<mojo::MessagePipeHandle> pipe_;
    std::unique_ptr<mojo::SimpleWatcher> watcher_;
    ReadyCallback ready_callback_;
    ErrorCallback error_callback_;
    int plugin_id_ = 0;
};

}  // namespace com::pluginsystem::plugin
