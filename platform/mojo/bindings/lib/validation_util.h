// Checks of received records, in the order the generated validators call
// them, and the generic request and response validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "platform/mojo/bindings/lib/bindings_internal.h"
#include "platform/mojo/bindings/lib/validation_context.h"
#include "platform/mojo/bindings/lib/validation_errors.h"

namespace mojo {

class Message;

namespace internal {

// Success claims the full size stated in the header, so a record can pass only once per context
// and whatever is claimed next must lie after it.
bool ValidateStructHeaderAndClaimMemory(const void* data, ValidationContext* validation_context);
// A version-0 record must have exactly v0_size bytes; a later version at
// least that many (the rest is ignored).
bool ValidateUnversionedStructHeaderAndSizeAndClaimMemory(const void* data, size_t v0_size,
                                                          ValidationContext* validation_context);

// The offset fits 32 bits and does not wrap.
bool ValidateEncodedPointer(const uint64_t* offset);

// Accepts null, as nullable fields need. Only the offset is checked; the target is neither read
// nor claimed.
template <typename T>
bool ValidatePointer(const Pointer<T>& input, ValidationContext* validation_context) {
    if (!input.is_null() && !ValidateEncodedPointer(&input.offset)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_POINTER);
        return false;
    }
    return true;
}

// Tests for null and nothing else, so a required pointer also needs ValidatePointer, directly or
// through ValidateNested.
template <typename T>
bool ValidatePointerNonNullable(const Pointer<T>& input, int field_index, ValidationContext* validation_context) {
    if (input.is_null()) {
        ReportNonNullableValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, field_index);
        return false;
    }
    return true;
}

// Only tests that a handle is present and claims nothing. A required handle also needs
// ValidateHandleOrInterface, and since claims move forward, handle fields must be checked in
// rising order of their indices.
bool ValidateHandleOrInterfaceNonNullable(const Interface_Data& input, int field_index,
                                          ValidationContext* validation_context);
bool ValidateHandleOrInterface(const Interface_Data& input, ValidationContext* validation_context);

std::string MakeMessageWithArrayIndex(const char* message, size_t size, size_t index);
std::string MakeMessageWithExpectedArraySize(const char* message, size_t size, size_t expected_size);

// Alignment, range, header limits and the claim of one array.
template <typename E>
bool ValidateArrayHeader(const Array_Data<E>* data, uint32_t expected_num_elements,
                         ValidationContext* validation_context) {
    if (!IsAligned(data)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_MISALIGNED_OBJECT);
        return false;
    }
    // Makes the two header fields readable. The claim has to wait until the end, since the array's
    // full size is known only from them.
    if (!validation_context->IsValidRange(data, sizeof(ArrayHeader))) {
        ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
        return false;
    }
    const ArrayHeader* header = &data->header;
    // The count limit is tested first so that GetStorageSize is not called with a count above
    // kMaxNumElements. num_bytes may be larger than needed; the surplus is claimed along with the
    // array.
    if (header->num_elements > ArrayTraits<E>::kMaxNumElements ||
        header->num_bytes < ArrayTraits<E>::GetStorageSize(header->num_elements)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
        return false;
    }
    // An expected count of 0 accepts any length. With 4 expected, an array of 3 fails even when
    // its num_bytes is consistent.
    if (expected_num_elements != 0 && header->num_elements != expected_num_elements) {
        // The temporary string lives until this whole call ends, and ReportValidationError copies
        // the text before returning.
        ReportValidationError(validation_context, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER,
                              MakeMessageWithExpectedArraySize("fixed-size array has wrong number of elements",
                                                               header->num_elements, expected_num_elements)
                                  .c_str());
        return false;
    }
    if (!validation_context->ClaimMemory(data, header->num_bytes)) {
        ReportValidationError(validation_context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
        return false;
    }
    return true;
}

// Each nested struct or array adds one level.
template <typename T, typename F>
bool ValidateNested(const Pointer<T>& input, ValidationContext* validation_context, F&& validate) {
    // The offset must be checked before Get() below follows it.
    if (!ValidatePointer(input, validation_context)) return false;
    // Holds the extra level until this function returns, early returns included. Nested calls made
    // by validate therefore add up, while siblings at the same level do not.
    ValidationContext::ScopedDepthTracker depth_tracker(validation_context);
    // Starting from depth 199 the tracker gives 200, which passes; starting from 200 it gives 201,
    // which fails. The null test comes later, so even a null pointer fails beyond the limit.
    if (validation_context->ExceedsMaxDepth()) {
        ReportValidationError(validation_context, VALIDATION_ERROR_MAX_RECURSION_DEPTH);
        return false;
    }
    if (input.is_null()) return true;
    return validate(input.Get());
}

// Contents of strings are not checked.
inline bool ValidateString(const Pointer<String_Data>& input, ValidationContext* validation_context) {
    // The 0 leaves the length open; a null string passes without reaching the header check.
    return ValidateNested(input, validation_context,
                          [&](const String_Data* data) { return ValidateArrayHeader(data, 0, validation_context); });
}

// For elements that need no checks of their own: the header and storage size are validated, the
// element values are not.
template <typename E>
bool ValidatePodArray(const Pointer<Array_Data<E>>& input, ValidationContext* validation_context) {
    return ValidateNested(input, validation_context,
                          [&](const Array_Data<E>* data) { return ValidateArrayHeader(data, 0, validation_context); });
}

// A null pointer succeeds without S::Validate being called, so a required struct field needs
// ValidatePointerNonNullable as well.
template <typename S>
bool ValidateStruct(const Pointer<S>& input, ValidationContext* validation_context) {
    return ValidateNested(input, validation_context,
                          [&](const S* data) { return S::Validate(data, validation_context); });
}

template <typename P, typename F>
bool ValidatePointerArray(const Pointer<Array_Data<P>>& input, ValidationContext* validation_context,
                          F&& validate_element) {
    return ValidateNested(input, validation_context, [&](const Array_Data<P>* data) {
        // Claims the array before any element is followed. As claims only move forward, the
        // elements' targets must lie after the array and in element order.
        if (!ValidateArrayHeader(data, 0, validation_context)) return false;
        const uint32_t count = data->header.num_elements;
        for (uint32_t i = 0; i < count; ++i) {
            // Stays inside the claimed bytes, because the header check has shown that num_bytes
            // covers the storage for count elements.
            const P& element = data->storage()[i];
            // Nulls must be caught here, since ValidateStruct and ValidateString accept them. The
            // index in the report tells which element was missing.
            if (element.is_null()) {
                ReportValidationError(
                    validation_context, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
                    MakeMessageWithArrayIndex("null in array expecting valid pointers", count, i).c_str());
                return false;
            }
            if (!validate_element(element)) return false;
        }
        return true;
    });
}

// Arrays of non-nullable structs and strings.
template <typename S>
bool ValidateStructArray(const Pointer<Array_Data<Pointer<S>>>& input, ValidationContext* validation_context) {
    // Each element takes a level below the array's own: an array validated at depth 5 has its
    // structs at depth 6, however many there are.
    return ValidatePointerArray(input, validation_context,
                                [&](const Pointer<S>& e) { return ValidateStruct(e, validation_context); });
}
inline bool ValidateStringArray(const Pointer<Array_Data<Pointer<String_Data>>>& input,
                                ValidationContext* validation_context) {
    return ValidatePointerArray(input, validation_context,
                                [&](const Pointer<String_Data>& e) { return ValidateString(e, validation_context); });
}

// One entry of an interface's validation table.
using ValidateFunc = bool (*)(const void* data, ValidationContext* validation_context);
// request_validator is called without a null test, so every entry must set it. response_validator
// also decides which flags a request to the method must carry.
struct GenericValidationInfo {
    ValidateFunc request_validator;
    ValidateFunc response_validator;  // null for a method without a reply
};
using ValidationTableEntry = std::pair<uint32_t, GenericValidationInfo>;

// True means the message is accepted, which includes unserialized and control messages whose
// records were not validated. False means the error has already been reported.
bool ValidateRequestGeneric(Message* message, const char* interface_name, const ValidationTableEntry* table,
                            size_t table_size);
bool ValidateResponseGeneric(Message* message, const char* interface_name, const ValidationTableEntry* table,
                             size_t table_size);

// Takes the entry count from the array type, so it cannot disagree with the table. The fourth
// argument selects the pointer overload, so this does not call itself.
template <size_t N>
bool ValidateRequestGeneric(Message* message, const char* interface_name, const ValidationTableEntry (&table)[N]) {
    return ValidateRequestGeneric(message, interface_name, table, N);
}
template <size_t N>
bool ValidateResponseGeneric(Message* message, const char* interface_name, const ValidationTableEntry (&table)[N]) {
    return ValidateResponseGeneric(message, interface_name, table, N);
}

}  // namespace internal
}  // namespace mojo
