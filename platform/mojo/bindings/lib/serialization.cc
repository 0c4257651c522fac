/*
 * Writes strings and string arrays into a message and resolves the relative pointers read back
 * from one. Writers return offsets into the payload, or kNoObject after marking the message as
 * failed. Readers go through DecodeObject, which checks bounds before an object's contents are
 * used.
 */
#include "platform/mojo/bindings/lib/serialization.h"

#include <limits>

#include "platform/base/strings.h"
#include "platform/mojo/bindings/lib/validation_errors.h"

namespace mojo {
namespace internal {

size_t SerializeString(const std::string& value, Message* message) {
    if (!CheckArrayCount<uint8_t>(value.size(), message, "string")) return kNoObject;
    const size_t offset = AllocateArray<uint8_t>(value.size(), message);
    // An empty string still gets an array object with zero elements, which keeps it distinct from
    // a null pointer on the wire.
    if (!value.empty()) std::memcpy(ObjectAt<String_Data>(message, offset)->storage(), value.data(), value.size());
    return offset;
}

size_t SerializeStringArray(const std::vector<std::string>& values, Message* message) {
    using Element = Pointer<String_Data>;
    if (!CheckArrayCount<Element>(values.size(), message, "array")) return kNoObject;
    const size_t offset = AllocateArray<Element>(values.size(), message);
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t element = SerializeString(values[i], message);
        // The array is looked up again by offset, so no pointer is held across the element's
        // allocation. A refused element gives a null pointer here, and SendMessage then rejects
        // the marked message.
        ObjectAt<Array_Data<Element>>(message, offset)->storage()[i].Set(ObjectAt<String_Data>(message, element));
    }
    return offset;
}

const void* DecodeObject(const uint64_t* field, const Message* message, size_t min_size) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(message->data());
    const uintptr_t end = begin + message->data_num_bytes();
    const uintptr_t at = reinterpret_cast<uintptr_t>(field);
    if (*field == 0 || *field > std::numeric_limits<uint32_t>::max()) return nullptr;
    const uintptr_t target = at + static_cast<uint32_t>(*field);
    // Offsets count from the field itself: a field at byte 40 holding 16 points to byte 56, and in
    // an 80-byte message the object may span at most 24 bytes. `target > end` must be tested
    // before `end - target`, which would otherwise wrap around.
    if (target < at || target < begin || target > end || end - target < sizeof(StructHeader) ||
        !IsAligned(reinterpret_cast<const void*>(target)))
        return nullptr;
    const uint32_t num_bytes = reinterpret_cast<const StructHeader*>(target)->num_bytes;
    if (num_bytes < min_size || num_bytes > end - target) return nullptr;
    return reinterpret_cast<const void*>(target);
}

bool ReadString(const Pointer<String_Data>& field, const Message* message, std::string* output) {
    output->clear();
    if (field.is_null()) return true;
    const String_Data* data = DecodeArray(field, message);
    if (!data) return false;
    output->assign(reinterpret_cast<const char*>(data->storage()), data->header.num_elements);
    if (!base::IsStringUTF8(*output)) RecordInvalidStringDeserialization();
    return true;
}

bool ReadStringArray(const Pointer<Array_Data<Pointer<String_Data>>>& field, const Message* message,
                     std::vector<std::string>* output) {
    return ReadPointerArray(field, message, output, [message](const Pointer<String_Data>& element, std::string* out) {
        return ReadString(element, message, out);
    });
}

}  // namespace internal
}  // namespace mojo
