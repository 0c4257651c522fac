// Writing values into a message and reading them back for the generated
// code. Reads check every object against the message bounds, so a reader
// handed a message that skipped validation fails instead of overrunning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mojo/bindings/lib/bindings_internal.h"
#include "platform/mojo/bindings/message.h"
#include "platform/mojo/bindings/pending_remote.h"
#include "platform/mojo/bindings/struct_traits.h"

namespace mojo {
namespace internal {

// Offset of "no object": a null struct, or a value the wire cannot carry.
inline constexpr size_t kNoObject = static_cast<size_t>(-1);

template <typename T>
T* ObjectAt(Message* message, size_t offset) {
    return offset == kNoObject ? nullptr : message->payload_buffer()->Get<T>(offset);
}

// Refuses (marks the message, writes nothing) counts past the wire limit.
template <typename E>
bool CheckArrayCount(size_t count, Message* message, const char* what) {
    if (count <= ArrayTraits<E>::kMaxNumElements) return true;
    message->set_serialization_error(std::string(what) + ": num_elements <= Traits::kMaxNumElements violated");
    return false;
}

template <typename E>
size_t AllocateArray(size_t count, Message* message) {
    const size_t offset =
        message->payload_buffer()->Allocate(ArrayTraits<E>::GetStorageSize(static_cast<uint32_t>(count)));
    auto* array = message->payload_buffer()->Get<Array_Data<E>>(offset);
    array->header.num_bytes = ArrayTraits<E>::GetStorageSize(static_cast<uint32_t>(count));
    array->header.num_elements = static_cast<uint32_t>(count);
    return offset;
}

size_t SerializeString(const std::string& value, Message* message);
size_t SerializeStringArray(const std::vector<std::string>& values, Message* message);

template <typename E>
size_t SerializePodArray(const std::vector<E>& values, Message* message) {
    if (!CheckArrayCount<E>(values.size(), message, "array")) return kNoObject;
    const size_t offset = AllocateArray<E>(values.size(), message);
    if (!values.empty())
        std::memcpy(ObjectAt<Array_Data<E>>(message, offset)->storage(), values.data(), values.size() * sizeof(E));
    return offset;
}

// Elements follow the array, each with its own objects (depth first).
template <typename DataView, typename UserType>
size_t SerializeStructArray(const std::vector<UserType>& values, Message* message) {
    using Data = typename DataView::Data_;
    if (!CheckArrayCount<Pointer<Data>>(values.size(), message, "array")) return kNoObject;
    const size_t offset = AllocateArray<Pointer<Data>>(values.size(), message);
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t element = Serializer<DataView, UserType>::Serialize(values[i], message);
        ObjectAt<Array_Data<Pointer<Data>>>(message, offset)->storage()[i].Set(ObjectAt<Data>(message, element));
    }
    return offset;
}

// Moves the pipe into the message's handle list; an invalid pending remote
// is written as the invalid index.
template <typename Interface>
void SerializePendingRemote(PendingRemote<Interface> input, Message* message, Interface_Data* output) {
    output->version = input.version();
    if (!input.is_valid()) {
        output->handle.value = kEncodedInvalidHandleValue;
        return;
    }
    message->mutable_handles()->push_back(ScopedHandle::From(input.PassPipe()));
    output->handle.value = static_cast<uint32_t>(message->mutable_handles()->size() - 1);
}

// ---- reading ---------------------------------------------------------

// The object a pointer field points at, when it lies wholly inside the
// message with a header that covers min_size bytes; null otherwise.
const void* DecodeObject(const uint64_t* field, const Message* message, size_t min_size);

template <typename T>
const T* DecodeStruct(const Pointer<T>& field, const Message* message) {
    return static_cast<const T*>(DecodeObject(&field.offset, message, sizeof(T)));
}

template <typename E>
const Array_Data<E>* DecodeArray(const Pointer<Array_Data<E>>& field, const Message* message) {
    const auto* array = static_cast<const Array_Data<E>*>(DecodeObject(&field.offset, message, sizeof(ArrayHeader)));
    if (!array || array->header.num_elements > ArrayTraits<E>::kMaxNumElements ||
        array->header.num_bytes < ArrayTraits<E>::GetStorageSize(array->header.num_elements))
        return nullptr;
    return array;
}

// The top-level record of a message, or null when the payload cannot hold it.
template <typename T>
const T* GetPayload(const Message* message) {
    if (message->ValidateHeader() != VALIDATION_ERROR_NONE) return nullptr;
    if (message->payload_num_bytes() < sizeof(T)) return nullptr;
    const auto* header = reinterpret_cast<const StructHeader*>(message->payload());
    if (header->num_bytes < sizeof(T) || header->num_bytes > message->payload_num_bytes()) return nullptr;
    return reinterpret_cast<const T*>(message->payload());
}

// A null string reads as empty. Text that is not UTF-8 is kept as it is.
bool ReadString(const Pointer<String_Data>& field, const Message* message, std::string* output);
bool ReadStringArray(const Pointer<Array_Data<Pointer<String_Data>>>& field, const Message* message,
                     std::vector<std::string>* output);

template <typename E>
bool ReadPodArray(const Pointer<Array_Data<E>>& field, const Message* message, std::vector<E>* output) {
    output->clear();
    if (field.is_null()) return true;
    const Array_Data<E>* array = DecodeArray(field, message);
    if (!array) return false;
    output->resize(array->header.num_elements);
    if (!output->empty()) std::memcpy(output->data(), array->storage(), output->size() * sizeof(E));
    return true;
}

// Resizes the output to the array's count and reads each element in order.
template <typename P, typename T, typename F>
bool ReadPointerArray(const Pointer<Array_Data<P>>& field, const Message* message, std::vector<T>* output,
                      F&& read_element) {
    output->clear();
    if (field.is_null()) return true;
    const auto* array = DecodeArray(field, message);
    if (!array) return false;
    output->resize(array->header.num_elements);
    for (uint32_t i = 0; i < array->header.num_elements; ++i)
        if (!read_element(array->storage()[i], &(*output)[i])) return false;
    return true;
}

// A null pointer reads as a null holder.
template <typename DataView, typename DataType, typename UserType>
bool ReadStruct(const Pointer<DataType>& field, Message* message, UserType* output) {
    if (field.is_null()) {
        *output = UserType();
        return true;
    }
    const DataType* data = DecodeStruct(field, message);
    if (!data) return false;
    return StructTraits<DataView, UserType>::Read(DataView(data, message), output);
}

// A null element stays a null holder.
template <typename DataView, typename DataType, typename UserType>
bool ReadStructArray(const Pointer<Array_Data<Pointer<DataType>>>& field, Message* message,
                     std::vector<UserType>* output) {
    return ReadPointerArray(field, message, output, [message](const Pointer<DataType>& element, UserType* out) {
        return ReadStruct<DataView>(element, message, out);
    });
}

template <typename Interface>
bool TakePendingRemote(const Interface_Data& field, Message* message, PendingRemote<Interface>* output) {
    *output = PendingRemote<Interface>();
    if (!field.handle.is_valid()) return true;
    auto* handles = message->mutable_handles();
    if (field.handle.value >= handles->size()) return false;
    *output = PendingRemote<Interface>(ScopedMessagePipeHandle::From(std::move((*handles)[field.handle.value])),
                                       field.version);
    return true;
}

}  // namespace internal
}  // namespace mojo
