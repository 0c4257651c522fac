/*
 * Builds outgoing messages and checks the headers of received ones. Header, payload and request id
 * all live in one byte vector, data_, and the header accessors are casts into it. The sending
 * constructor writes the header first, so that records allocated through payload_buffer() follow
 * it. The receiving constructor adopts its bytes unchecked, so ValidateHeader has to succeed
 * before anything reads the header.
 */
#include "platform/mojo/bindings/message.h"

#include <utility>

namespace mojo {

Message::Message() = default;

Message::Message(uint32_t name, uint32_t flags, size_t payload_size, size_t /*payload_interface_id_count*/,
                 std::vector<ScopedHandle>* handles) {
    // Only these two flags need a request id, so they alone select the 32-byte header; kFlagIsSync
    // by itself keeps the 24-byte one.
    const bool v1 = (flags & (kFlagExpectsResponse | kFlagIsResponse)) != 0;
    const size_t header_size = v1 ? sizeof(internal::MessageHeaderV1) : sizeof(internal::MessageHeader);
    // Most messages of this module fit here without a second allocation.
    data_.reserve(header_size + (payload_size ? internal::Align(payload_size) : 128));
    buffer_.Allocate(header_size);
    internal::MessageHeader* h = header();
    // Counts the header alone, not the payload: payload() adds it to data() to find the first
    // record, at offset 24 or 32.
    h->num_bytes = static_cast<uint32_t>(header_size);
    h->version = v1 ? 1 : 0;
    h->interface_id = 0;
    h->name = name;
    h->flags = flags;
    h->trace_id = 0;
    if (handles) {
        for (auto& handle : *handles) handles_.push_back(std::move(handle));
        // Moving leaves emptied handles behind in the caller's vector; clearing it leaves no
        // entries at all.
        handles->clear();
    }
}

Message::Message(std::vector<uint8_t> bytes, std::vector<ScopedHandle> handles)
    : data_(std::move(bytes)), handles_(std::move(handles)) {}

// The buffer refers to data_, so it is rebuilt rather than moved.
Message::Message(Message&& other) noexcept
    : data_(std::move(other.data_)),
      handles_(std::move(other.handles_)),
      serialization_error_(std::move(other.serialization_error_)) {}

// buffer_ is left alone because it points at this object's own data_ member, whose address does
// not change.
Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        handles_ = std::move(other.handles_);
        serialization_error_ = std::move(other.serialization_error_);
    }
    return *this;
}

Message::~Message() = default;

void Message::set_request_id(uint64_t request_id) {
    // A v0 header ends at byte 24, where request_id would start, so writing it there would hit the
    // payload or run past the end.
    if (header()->version >= 1) reinterpret_cast<internal::MessageHeaderV1*>(data_.data())->request_id = request_id;
}

void Message::set_serialization_error(const std::string& what) {
    // The first error is kept. An empty text is replaced because has_serialization_error() tells
    // failure by a non-empty string.
    if (serialization_error_.empty()) serialization_error_ = what.empty() ? "refused" : what;
}

internal::ValidationError Message::ValidateHeader() const {
    using namespace internal;
    // Runs before any header field is read; a null message has size 0 and fails here.
    if (data_.size() < sizeof(MessageHeader) || !IsAligned(data_.data()))
        return VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER;
    const MessageHeader* h = header();
    // Keeps the subtraction in payload_num_bytes() from wrapping. Together with the exact sizes
    // below it also proves that request_id is present: 24 bytes claiming version 1 must declare 32
    // and fail here.
    if (h->num_bytes > data_.size()) return VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE;
    // This module never uses v2 headers (associated interfaces).
    if (h->version == 0) {
        if (h->num_bytes != sizeof(MessageHeader)) return VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER;
    } else if (h->version == 1) {
        if (h->num_bytes != sizeof(MessageHeaderV1)) return VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER;
    } else {
        return VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER;
    }
    const bool expects = (h->flags & kFlagExpectsResponse) != 0;
    const bool is_response = (h->flags & kFlagIsResponse) != 0;
    if (expects && is_response) return VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS;
    // A v0 header has no request id to match a reply with its request.
    if (h->version < 1 && (expects || is_response)) return VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID;
    if (h->interface_id != 0) return VALIDATION_ERROR_ILLEGAL_INTERFACE_ID;
    return VALIDATION_ERROR_NONE;
}

}  // namespace mojo
