// The receiving end of an interface's pipe before it is bound to a Receiver.
#pragma once

#include <utility>

#include "platform/mojo/system.h"

namespace mojo {

template <typename Interface>
class PendingReceiver {
public:
    PendingReceiver() = default;
    explicit PendingReceiver(ScopedMessagePipeHandle pipe) : pipe_(std::move(pipe)) {}
    PendingReceiver(PendingReceiver&&) noexcept = default;
    PendingReceiver& operator=(PendingReceiver&&) noexcept = default;
    PendingReceiver(const PendingReceiver&) = delete;
    PendingReceiver& operator=(const PendingReceiver&) = delete;

    bool is_valid() const { return pipe_.is_valid(); }
    explicit operator bool() const { return is_valid(); }
    void reset() { pipe_.reset(); }
    ScopedMessagePipeHandle PassPipe() { return std::move(pipe_); }

private:
    ScopedMessagePipeHandle pipe_;
};

}  // namespace mojo
