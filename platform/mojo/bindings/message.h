// One message of the wire format: a 24-byte (v0) or 32-byte (v1) header, the
// payload records, and the handles that travel with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mojo/bindings/lib/bindings_internal.h"
#include "platform/mojo/bindings/lib/validation_errors.h"
#include "platform/mojo/system.h"

namespace mojo {
namespace internal {

struct MessageHeader {
    uint32_t num_bytes;
    uint32_t version;
    uint32_t interface_id;
    uint32_t name;
    uint32_t flags;
    uint32_t trace_id;
};
static_assert(sizeof(MessageHeader) == 24, "MessageHeader must be 24 bytes");

struct MessageHeaderV1 {
    MessageHeader v0;
    uint64_t request_id;
};
static_assert(sizeof(MessageHeaderV1) == 32, "MessageHeaderV1 must be 32 bytes");

// Names with the top bit set belong to the platform's control messages.
inline constexpr uint32_t kControlMessageNameMask = 0x80000000u;

}  // namespace internal

class Message {
public:
    static constexpr uint32_t kFlagExpectsResponse = 1u << 0;
    static constexpr uint32_t kFlagIsResponse = 1u << 1;
    static constexpr uint32_t kFlagIsSync = 1u << 2;

    // A null message.
    Message();
    // A new message for sending: the header, then room for payload_size
    // bytes. Handles, when given, are moved into the message.
    Message(uint32_t name, uint32_t flags, size_t payload_size, size_t payload_interface_id_count,
            std::vector<ScopedHandle>* handles);
    // A received message; call ValidateHeader before reading the header.
    Message(std::vector<uint8_t> bytes, std::vector<ScopedHandle> handles);

    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    bool IsNull() const { return data_.empty(); }
    bool is_serialized() const { return !IsNull(); }

    const uint8_t* data() const { return data_.data(); }
    uint8_t* mutable_data() { return data_.data(); }
    size_t data_num_bytes() const { return data_.size(); }

    // Only on a message whose header is known to be well-formed.
    const internal::MessageHeader* header() const {
        return reinterpret_cast<const internal::MessageHeader*>(data_.data());
    }
    internal::MessageHeader* header() { return reinterpret_cast<internal::MessageHeader*>(data_.data()); }
    const internal::MessageHeaderV1* header_v1() const {
        return reinterpret_cast<const internal::MessageHeaderV1*>(data_.data());
    }

    uint32_t name() const { return header()->name; }
    uint32_t flags() const { return header()->flags; }
    bool has_flag(uint32_t flag) const { return (header()->flags & flag) != 0; }
    uint32_t interface_id() const { return header()->interface_id; }
    uint64_t request_id() const { return header()->version >= 1 ? header_v1()->request_id : 0; }
    // Only for a v1 header (a message that expects or is a response).
    void set_request_id(uint64_t request_id);

    const uint8_t* payload() const { return data_.data() + header()->num_bytes; }
    uint8_t* mutable_payload() { return data_.data() + header()->num_bytes; }
    uint32_t payload_num_bytes() const { return static_cast<uint32_t>(data_.size() - header()->num_bytes); }

    // Allocations for the payload records; offsets are from data().
    internal::Buffer* payload_buffer() { return &buffer_; }

    const std::vector<ScopedHandle>* handles() const { return &handles_; }
    std::vector<ScopedHandle>* mutable_handles() { return &handles_; }

    // A serialiser met a value the wire cannot carry; such a message is never
    // sent.
    void set_serialization_error(const std::string& what);
    bool has_serialization_error() const { return !serialization_error_.empty(); }
    const std::string& serialization_error() const { return serialization_error_; }

    // The received header's own checks (size per version, flags, request id).
    internal::ValidationError ValidateHeader() const;

private:
    std::vector<uint8_t> data_;
    internal::Buffer buffer_{&data_};
    std::vector<ScopedHandle> handles_;
    std::string serialization_error_;
};

}  // namespace mojo
