// The sending end of an interface's pipe before it is bound to a Remote.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/mojo/system.h"

namespace mojo {

template <typename Interface>
class PendingReceiver;

template <typename Interface>
class PendingRemote {
public:
    PendingRemote() = default;
    PendingRemote(ScopedMessagePipeHandle pipe, uint32_t version) : pipe_(std::move(pipe)), version_(version) {}
    PendingRemote(PendingRemote&&) noexcept = default;
    PendingRemote& operator=(PendingRemote&&) noexcept = default;
    PendingRemote(const PendingRemote&) = delete;
    PendingRemote& operator=(const PendingRemote&) = delete;

    bool is_valid() const { return pipe_.is_valid(); }
    explicit operator bool() const { return is_valid(); }
    void reset() { pipe_.reset(); }

    ScopedMessagePipeHandle PassPipe() { return std::move(pipe_); }
    uint32_t version() const { return version_; }

    // Makes a new pipe: this side keeps one end, the receiver gets the other.
    PendingReceiver<Interface> InitWithNewPipeAndPassReceiver();

private:
    ScopedMessagePipeHandle pipe_;
    uint32_t version_ = 0;
};

}  // namespace mojo

#include "platform/mojo/bindings/pending_receiver.h"

namespace mojo {

template <typename Interface>
PendingReceiver<Interface> PendingRemote<Interface>::InitWithNewPipeAndPassReceiver() {
    MessagePipe pipe;
    pipe_ = std::move(pipe.handle0);
    version_ = 0;
    return PendingReceiver<Interface>(std::move(pipe.handle1));
}

}  // namespace mojo
