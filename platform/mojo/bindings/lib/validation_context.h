// Bounds and claim state of one message under validation. Memory and
// handles are claimed strictly forward, so every object must follow the one
// before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mojo/bindings/lib/bindings_internal.h"

namespace mojo {

class Message;

namespace internal {

inline constexpr int kMaxRecursionDepth = 200;

class ValidationContext {
public:
    // |stack_depth| is the nesting depth the payload starts at; tests use it to
    // reach the depth limit with the module's shallow records.
    ValidationContext(const void* data, size_t data_num_bytes, size_t num_handles, Message* message = nullptr,
                      const char* description = "", int stack_depth = 0);
    ValidationContext(const ValidationContext&) = delete;
    ValidationContext& operator=(const ValidationContext&) = delete;

    // Claims [position, position + num_bytes); fails unless the range lies at
    // or after everything claimed so far and inside the message.
    bool ClaimMemory(const void* position, uint32_t num_bytes);
    // An invalid index claims nothing and succeeds.
    bool ClaimHandle(const Handle_Data& encoded_handle);
    bool IsValidRange(const void* position, uint32_t num_bytes) const;

    Message* message() const { return message_; }
    const char* description() const { return description_; }

    class ScopedDepthTracker {
    public:
        explicit ScopedDepthTracker(ValidationContext* ctx) : ctx_(ctx) { ++ctx_->stack_depth_; }
        ~ScopedDepthTracker() { --ctx_->stack_depth_; }
        ScopedDepthTracker(const ScopedDepthTracker&) = delete;
        ScopedDepthTracker& operator=(const ScopedDepthTracker&) = delete;

    private:
        ValidationContext* ctx_;
    };
    bool ExceedsMaxDepth() const { return stack_depth_ > kMaxRecursionDepth; }

private:
    Message* message_;
    const char* description_;
    uintptr_t data_begin_;
    uintptr_t data_end_;
    uint32_t handle_begin_ = 0;
    uint32_t handle_end_;
    int stack_depth_;
};

}  // namespace internal
}  // namespace mojo
