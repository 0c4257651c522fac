/*
 * Turns validation failures into a log line and, while a test observer is installed, a recorded
 * error. The specialised reporters format their details into text and pass it to
 * ReportValidationError, which tells the observer first and logs afterwards. A global lock guards
 * the observer pointer and each observer guards its own fields; delivery takes the global lock
 * first, then the observer's. Invalid strings are not reported this way but only counted, in a
 * separate atomic.
 */
#include "platform/mojo/bindings/lib/validation_errors.h"

#include <atomic>
#include <cstdio>

#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/bindings/lib/validation_context.h"

namespace mojo {
namespace internal {
namespace {

base::Lock g_observer_mutex;
// Not owned: an observer registers itself in its constructor and clears the pointer in its
// destructor.
ValidationErrorObserverForTesting* g_observer GUARDED_BY(g_observer_mutex) = nullptr;
std::atomic<size_t> g_invalid_strings{0};

void Record(ValidationError error, const std::string& description) {
    // Held across the whole delivery, so an observer cannot finish its destructor while an error
    // is being written to it.
    base::AutoLock lock(g_observer_mutex);
    if (g_observer) g_observer->Record(error, description);
}

}  // namespace

const char* ValidationErrorToString(ValidationError error) {
    // There is no default case, so a compiler that warns about incomplete switches can point out a
    // new enumerator missing here. Values outside the enum reach the return at the end.
    switch (error) {
        case VALIDATION_ERROR_NONE:
            return "VALIDATION_ERROR_NONE";
        case VALIDATION_ERROR_MISALIGNED_OBJECT:
            return "VALIDATION_ERROR_MISALIGNED_OBJECT";
        case VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE:
            return "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE";
        case VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER:
            return "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER";
        case VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER:
            return "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER";
        case VALIDATION_ERROR_ILLEGAL_HANDLE:
            return "VALIDATION_ERROR_ILLEGAL_HANDLE";
        case VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE:
            return "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE";
        case VALIDATION_ERROR_ILLEGAL_POINTER:
            return "VALIDATION_ERROR_ILLEGAL_POINTER";
        case VALIDATION_ERROR_UNEXPECTED_NULL_POINTER:
            return "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER";
        case VALIDATION_ERROR_ILLEGAL_INTERFACE_ID:
            return "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID";
        case VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID:
            return "VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID";
        case VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS:
            return "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS";
        case VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID:
            return "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID";
        case VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD:
            return "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD";
        case VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP:
            return "VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP";
        case VALIDATION_ERROR_UNKNOWN_UNION_TAG:
            return "VALIDATION_ERROR_UNKNOWN_UNION_TAG";
        case VALIDATION_ERROR_UNKNOWN_ENUM_VALUE:
            return "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE";
        case VALIDATION_ERROR_DESERIALIZATION_FAILED:
            return "VALIDATION_ERROR_DESERIALIZATION_FAILED";
        case VALIDATION_ERROR_MAX_RECURSION_DEPTH:
            return "VALIDATION_ERROR_MAX_RECURSION_DEPTH";
    }
    return "Unknown error";
}

void ReportValidationError(ValidationContext* context, ValidationError error, const char* description) {
    // Null is the default argument, and std::string must not be built from a null pointer.
    const std::string text = description ? description : "";
    Record(error, text);
    std::string line = "Invalid message: ";
    line += ValidationErrorToString(error);
    if (!text.empty()) line += " (" + text + ")";
    // The context may be null and its description is empty by default; the bracketed suffix is
    // then dropped. With both parts present a line ends in "VALIDATION_ERROR_ILLEGAL_HANDLE (text)
    // [description]".
    if (context && context->description() && *context->description()) {
        line += " [";
        line += context->description();
        line += "]";
    }
    LogBindingsError(line);
}

void ReportNonNullableValidationError(ValidationContext* context, ValidationError error, int field_index) {
    // Any error other than the invalid-handle one is worded as null.
    const char* kind = error == VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE ? "invalid" : "null";
    // Large enough for every int: "invalid field " takes 14 characters, the longest number 11 and
    // the terminator 1, 26 in all.
    char text[64];
    std::snprintf(text, sizeof(text), "%s field %d", kind, field_index);
    ReportValidationError(context, error, text);
}

void ReportValidationErrorForMessage(Message* /*message*/, ValidationError error, const char* interface_name,
                                     int method_ordinal, bool is_response) {
    // With no context to carry it, the interface name goes into the text. snprintf cuts the result
    // to 255 characters and still terminates it.
    char text[256];
    std::snprintf(text, sizeof(text), "%s.%d %s", interface_name, method_ordinal, is_response ? " response" : "");
    ReportValidationError(nullptr, error, text);
}

void RecordInvalidStringDeserialization() {
    g_invalid_strings.fetch_add(1);
}
size_t InvalidStringDeserializationCountForTesting() {
    return g_invalid_strings.load();
}

ValidationErrorObserverForTesting::ValidationErrorObserverForTesting() {
    base::AutoLock lock(g_observer_mutex);
    // The newest observer takes over. An earlier one gets no further errors and is not put back
    // when this one is destroyed.
    g_observer = this;
}

ValidationErrorObserverForTesting::~ValidationErrorObserverForTesting() {
    base::AutoLock lock(g_observer_mutex);
    // Clears only its own registration; a newer observer that has taken over must keep receiving
    // errors.
    if (g_observer == this) g_observer = nullptr;
}

ValidationError ValidationErrorObserverForTesting::last_error() const {
    base::AutoLock lock(mutex_);
    return last_error_;
}
std::string ValidationErrorObserverForTesting::last_description() const {
    base::AutoLock lock(mutex_);
    return last_description_;
}
size_t ValidationErrorObserverForTesting::error_count() const {
    base::AutoLock lock(mutex_);
    return count_;
}
void ValidationErrorObserverForTesting::Reset() {
    base::AutoLock lock(mutex_);
    last_error_ = VALIDATION_ERROR_NONE;
    last_description_.clear();
    count_ = 0;
}
void ValidationErrorObserverForTesting::Record(ValidationError error, const std::string& description) {
    // The three fields change together under one lock, but each getter locks separately. Two
    // getter calls describe the same error only if no other error arrives between them.
    base::AutoLock lock(mutex_);
    last_error_ = error;
    last_description_ = description;
    ++count_;
}

}  // namespace internal
}  // namespace mojo
