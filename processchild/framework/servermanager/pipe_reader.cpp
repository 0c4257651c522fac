/*
 * Turns messages arriving on a watched pipe into calls of a ready callback, which is handed the
 * first handle in the message as a task pipe. A readable signal drains the pipe, while a failed
 * watch or a closed peer goes to the error callback. Callbacks are set after construction; until
 * then a message is read and dropped.
 */
#include "processchild/framework/servermanager/pipe_reader.h"

#include <utility>
#include <vector>

namespace com::pluginsystem::plugin {

PipeReader::PipeReader(mojo::ScopedHandleBase<mojo::MessagePipeHandle> pipe) : pipe_(std::move(pipe)) {
    watcher_ = std::make_unique<mojo::SimpleWatcher>(::base::Location("PipeReader"),
                                                     mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC,
                                                     ::base::SequencedTaskRunnerHandle::Get());
    // The watcher holds a bare pointer to this reader, so the destructor resets it while the pipe
    // it watches is still open.
    watcher_->Watch(pipe_.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                    MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                    ::base::BindRepeating(&PipeReader::on_readable, ::base::Unretained(this)));
}

PipeReader::~PipeReader() {
    error_callback_.clear();
    ready_callback_.clear();
    watcher_.reset();
}

void PipeReader::set_ready_callback(int plugin_id, ReadyCallback ready, ErrorCallback error) {
    if (ready.empty()) return;
    plugin_id_ = plugin_id;
    ready_callback_ = std::move(ready);
    error_callback_ = std::move(error);
}

void PipeReader::report_lost() {
    // A copy: the callback may end up destroying this reader.
    ErrorCallback error = error_callback_;
    if (!error.empty()) error();
}

void PipeReader::on_readable(unsigned int result) {
    if (result != MOJO_RESULT_OK) {
        report_lost();
        return;
    }
    // Only the last message of a drain is delivered; earlier ones close
    // their handles as they are replaced.
    std::vector<uint8_t> payload;
    std::vector<mojo::ScopedHandle> handles;
    MojoResult read;
    for (;;) {
        std::vector<uint8_t> next_payload;
        std::vector<mojo::ScopedHandle> next_handles;
        read = mojo::ReadMessageRaw(pipe_.get(), &next_payload, &next_handles, MOJO_READ_MESSAGE_FLAG_NONE);
        if (read != MOJO_RESULT_OK) break;
        payload = std::move(next_payload);
        handles = std::move(next_handles);
    }
    // The drain normally ends because no message is waiting; this code means the peer closed and
    // nothing is left to read.
    if (read == MOJO_RESULT_FAILED_PRECONDITION) {
        report_lost();
        return;
    }
    if (payload.empty() || handles.empty()) return;

    auto task_pipe = mojo::ScopedHandleBase<mojo::MessagePipeHandle>::From(std::move(handles.front()));
    // Called through a copy, since the callback may replace or destroy this reader while it is
    // running.
    ReadyCallback ready = ready_callback_;
    if (!ready.empty()) ready(task_pipe);
    // Whatever the callback did not take closes with the scoped handles.
}

}  // namespace com::pluginsystem::plugin
