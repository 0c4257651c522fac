/*
 * Keeps two shrinking windows over a message under validation, one of bytes and one of handle
 * indices. A successful claim moves the start of its window past what was claimed, so nothing can
 * be claimed twice; a failed claim leaves the window as it was. IsValidRange only looks, which
 * lets a caller read a header before claiming the size it states.
 */
#include "platform/mojo/bindings/lib/validation_context.h"

#include <limits>

namespace mojo {
namespace internal {

ValidationContext::ValidationContext(const void* data, size_t data_num_bytes, size_t num_handles, Message* message,
                                     const char* description, int stack_depth)
    : message_(message),
      description_(description),
      data_begin_(reinterpret_cast<uintptr_t>(data)),
      data_end_(data_begin_ + data_num_bytes),
      handle_end_(num_handles > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                     : static_cast<uint32_t>(num_handles)),
      stack_depth_(stack_depth) {
    // An empty or wrapping range validates nothing.
    if (data_end_ < data_begin_) data_end_ = data_begin_;
}

bool ValidationContext::ClaimMemory(const void* position, uint32_t num_bytes) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(position);
    const uintptr_t end = begin + num_bytes;
    // The end > begin test rejects empty ranges and wrapped sums. With 100 to 200 left, claiming
    // 16 bytes at 120 moves the start to 136, giving up the skipped bytes too.
    if (!(begin >= data_begin_ && end > begin && end <= data_end_)) return false;
    data_begin_ = end;
    return true;
}

bool ValidationContext::ClaimHandle(const Handle_Data& encoded_handle) {
    const uint32_t index = encoded_handle.value;
    if (index == kEncodedInvalidHandleValue) return true;
    if (index < handle_begin_ || index >= handle_end_) return false;
    // Cannot overflow, since index is below handle_end_. Claiming 2 makes 0, 1 and 2 unavailable.
    handle_begin_ = index + 1;
    return true;
}

bool ValidationContext::IsValidRange(const void* position, uint32_t num_bytes) const {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(position);
    const uintptr_t end = begin + num_bytes;
    return begin >= data_begin_ && end > begin && end <= data_end_;
}

}  // namespace internal
}  // namespace mojo
