// Validation error names, their reporting, and a hook for tests.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/lock.h"

namespace mojo {

class Message;

namespace internal {

class ValidationContext;

enum ValidationError {
    VALIDATION_ERROR_NONE,
    VALIDATION_ERROR_MISALIGNED_OBJECT,
    VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE,
    VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER,
    VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER,
    VALIDATION_ERROR_ILLEGAL_HANDLE,
    VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE,
    VALIDATION_ERROR_ILLEGAL_POINTER,
    VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
    VALIDATION_ERROR_ILLEGAL_INTERFACE_ID,
    VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID,
    VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS,
    VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID,
    VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD,
    VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP,
    VALIDATION_ERROR_UNKNOWN_UNION_TAG,
    VALIDATION_ERROR_UNKNOWN_ENUM_VALUE,
    VALIDATION_ERROR_DESERIALIZATION_FAILED,
    VALIDATION_ERROR_MAX_RECURSION_DEPTH,
};

const char* ValidationErrorToString(ValidationError error);

void ReportValidationError(ValidationContext* context, ValidationError error, const char* description = nullptr);

// Describes a null pointer ("null field N") or an invalid handle
// ("invalid field N") at a 1-based field position.
void ReportNonNullableValidationError(ValidationContext* context, ValidationError error, int field_index);

// A message that passed validation but could not be read.
void ReportValidationErrorForMessage(Message* message, ValidationError error, const char* interface_name,
                                     int method_ordinal, bool is_response);

// Text that is not valid UTF-8 was delivered unchanged.
void RecordInvalidStringDeserialization();
size_t InvalidStringDeserializationCountForTesting();

// While one exists, records every reported error (the latest wins).
class ValidationErrorObserverForTesting {
public:
    ValidationErrorObserverForTesting();
    ~ValidationErrorObserverForTesting();
    ValidationErrorObserverForTesting(const ValidationErrorObserverForTesting&) = delete;
    ValidationErrorObserverForTesting& operator=(const ValidationErrorObserverForTesting&) = delete;

    ValidationError last_error() const;
    std::string last_description() const;
    size_t error_count() const;
    void Reset();

    void Record(ValidationError error, const std::string& description);

private:
    mutable base::Lock mutex_;
    ValidationError last_error_ GUARDED_BY(mutex_) = VALIDATION_ERROR_NONE;
    std::string last_description_ GUARDED_BY(mutex_);
    size_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace internal
}  // namespace mojo
