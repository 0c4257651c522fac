/*
 * Checks received messages, their record headers, pointers and handles. The generic validators
 * check the message header, let control messages through, compare the flags and method name with
 * the interface's table and then hand the payload to that method's validator with a fresh
 * ValidationContext. The smaller checks share such a context, whose claims advance as records are
 * accepted. A failure is reported where it is found and returned as false, so callers only pass
 * the result on.
 */
#include "platform/mojo/bindings/lib/validation_util.h"

#include <limits>

#include "platform/mojo/bindings/message.h"

namespace mojo {
namespace internal {

bool ValidateStructHeaderAndClaimMemory(const void* data, ValidationContext* validation_context) {
    if (!IsAligned(data)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_MISALIGNED_OBJECT);
        return false;
    }
    // The header must be in range before num_bytes can be read. It is not claimed yet, because
    // that would move the start past data and make the claim of the full size fail.
    if (!validation_context->IsValidRange(data, sizeof(StructHeader))) {
        ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
        return false;
    }
    const auto* header = static_cast<const StructHeader*>(data);
    // Rejects a stated size that does not even cover the header, zero included, so the claimed
    // range always contains it.
    if (header->num_bytes < sizeof(StructHeader)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
        return false;
    }
    if (!validation_context->ClaimMemory(data, header->num_bytes)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
        return false;
    }
    return true;
}

bool ValidateUnversionedStructHeaderAndSizeAndClaimMemory(const void* data, size_t v0_size,
                                                          ValidationContext* validation_context) {
    if (!ValidateStructHeaderAndClaimMemory(data, validation_context)) return false;
    const auto* header = static_cast<const StructHeader*>(data);
    // With a v0_size of 24, version 0 fails at 32 bytes, while version 1 passes at 24 or 32 and
    // fails at 16. The bytes are already claimed by now and a failure does not give them back.
    if (header->version == 0 ? header->num_bytes != v0_size : header->num_bytes < v0_size) {
        ReportValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
        return false;
    }
    return true;
}

bool ValidateEncodedPointer(const uint64_t* offset) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(offset);
    // The offset counts from the address of its own field. The size test must come first, or the
    // cast would cut 0x100000008 down to 8. Whether the target lies inside the message only shows
    // when the target itself is range-checked.
    return *offset <= std::numeric_limits<uint32_t>::max() && base + static_cast<uint32_t>(*offset) >= base;
}

bool ValidateHandleOrInterfaceNonNullable(const Interface_Data& input, int field_index,
                                          ValidationContext* validation_context) {
    if (!input.handle.is_valid()) {
        ReportNonNullableValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE, field_index);
        return false;
    }
    return true;
}

bool ValidateHandleOrInterface(const Interface_Data& input, ValidationContext* validation_context) {
    // An absent handle passes, because ClaimHandle accepts the invalid index.
    if (validation_context->ClaimHandle(input.handle)) return true;
    ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_HANDLE);
    return false;
}

std::string MakeMessageWithArrayIndex(const char* message, size_t size, size_t index) {
    std::ostringstream stream;
    stream << message << ": array size - " << size << "; index - " << index;
    return stream.str();
}

std::string MakeMessageWithExpectedArraySize(const char* message, size_t size, size_t expected_size) {
    std::ostringstream stream;
    stream << message << ": array size - " << size << "; expected size - " << expected_size;
    return stream.str();
}

namespace {

// Linear search in which the first matching entry wins; null means the table has no such method.
// The result points into the caller's table.
const ValidationTableEntry* Find(const ValidationTableEntry* table, size_t size, uint32_t name) {
    for (size_t i = 0; i < size; ++i)
        if (table[i].first == name) return &table[i];
    return nullptr;
}

// A malformed header is reported like any other validation failure.
bool CheckHeader(Message* message, const char* interface_name) {
    const ValidationError error = message->ValidateHeader();
    if (error == VALIDATION_ERROR_NONE) return true;
    // Serves only to give the report its interface name. Nothing is claimed from it, so zero
    // handles will do.
    ValidationContext context(message->data(), message->data_num_bytes(), 0, message, interface_name);
    ReportValidationError(&context, error, "message header");
    return false;
}

// The checks both generic validators start with. Returns false with *ok set
// when the message is settled without its record being validated.
bool Preamble(Message* message, const char* interface_name, bool* ok) {
    *ok = true;
    // The caller returns *ok, still true here, so a message that is not serialized is accepted.
    if (!message->is_serialized()) return false;
    if (!CheckHeader(message, interface_name)) {
        *ok = false;
        return false;
    }
    // A name with any bit of the control mask set also stops here with *ok true, and the caller
    // accepts it without a table lookup.
    return (message->name() & kControlMessageNameMask) == 0;
}

}  // namespace

bool ValidateRequestGeneric(Message* message, const char* interface_name, const ValidationTableEntry* table,
                            size_t table_size) {
    bool ok;
    if (!Preamble(message, interface_name, &ok)) return ok;
    // Spans the payload alone, not the message header, with all the message's handles still to be
    // claimed.
    ValidationContext context(message->payload(), message->payload_num_bytes(), message->handles()->size(), message,
                              interface_name);
    const ValidationTableEntry* entry = Find(table, table_size, message->name());
    if (!entry) {
        ReportValidationError(&context, VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD);
        return false;
    }
    const bool expects = message->has_flag(Message::kFlagExpectsResponse);
    const bool is_response = message->has_flag(Message::kFlagIsResponse);
    // A method with a reply must ask for one and a method without must not. The response flag is
    // refused in both cases.
    const bool flags_ok = entry->second.response_validator ? (expects && !is_response) : (!expects && !is_response);
    if (!flags_ok) {
        ReportValidationError(&context, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS);
        return false;
    }
    return entry->second.request_validator(message->payload(), &context);
}

bool ValidateResponseGeneric(Message* message, const char* interface_name, const ValidationTableEntry* table,
                             size_t table_size) {
    bool ok;
    if (!Preamble(message, interface_name, &ok)) return ok;
    ValidationContext context(message->payload(), message->payload_num_bytes(), message->handles()->size(), message,
                              interface_name);
    // Flags come before the lookup here, so a request arriving as a response is reported for its
    // flags even if its name is unknown.
    if (!message->has_flag(Message::kFlagIsResponse) || message->has_flag(Message::kFlagExpectsResponse)) {
        ReportValidationError(&context, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS);
        return false;
    }
    const ValidationTableEntry* entry = Find(table, table_size, message->name());
    // A response to a method without a reply counts as unknown. The test also keeps the null
    // validator from being called below.
    if (!entry || !entry->second.response_validator) {
        ReportValidationError(&context, VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD);
        return false;
    }
    return entry->second.response_validator(message->payload(), &context);
}

}  // namespace internal
}  // namespace mojo
