// Wire-level building blocks of the message format: record and array
// headers, relative pointers, encoded handles, and the growable buffer the
// serialisers write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace mojo {
namespace internal {

inline constexpr size_t kAlignment = 8;
inline constexpr uint32_t kEncodedInvalidHandleValue = 0xFFFFFFFFu;

constexpr size_t Align(size_t size) {
    return (size + (kAlignment - 1)) & ~(kAlignment - 1);
}

inline bool IsAligned(const void* ptr) {
    return (reinterpret_cast<uintptr_t>(ptr) & (kAlignment - 1)) == 0;
}

struct StructHeader {
    uint32_t num_bytes;
    uint32_t version;
};
static_assert(sizeof(StructHeader) == 8, "StructHeader must be 8 bytes");

struct ArrayHeader {
    uint32_t num_bytes;
    uint32_t num_elements;
};
static_assert(sizeof(ArrayHeader) == 8, "ArrayHeader must be 8 bytes");

// A uint64 offset from the field's own address; 0 is null.
template <typename T>
struct Pointer {
    uint64_t offset = 0;

    void Set(const T* ptr) {
        offset =
            ptr ? static_cast<uint64_t>(reinterpret_cast<const char*>(ptr) - reinterpret_cast<const char*>(this)) : 0;
    }
    const T* Get() const {
        return offset ? reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + offset) : nullptr;
    }
    bool is_null() const { return offset == 0; }
};
static_assert(sizeof(Pointer<char>) == 8, "Pointer must be 8 bytes");

struct Handle_Data {
    uint32_t value = kEncodedInvalidHandleValue;
    bool is_valid() const { return value != kEncodedInvalidHandleValue; }
};
static_assert(sizeof(Handle_Data) == 4, "Handle_Data must be 4 bytes");

// A pending remote on the wire: {handle index, interface version}.
struct Interface_Data {
    Handle_Data handle;
    uint32_t version = 0;
};
static_assert(sizeof(Interface_Data) == 8, "Interface_Data must be 8 bytes");

// Element limits keep num_bytes = 8 + elements within 32 bits.
template <typename E>
struct ArrayTraits {
    static constexpr uint32_t kMaxNumElements =
        static_cast<uint32_t>((std::numeric_limits<uint32_t>::max() - sizeof(ArrayHeader)) / sizeof(E));
    static uint32_t GetStorageSize(uint32_t num_elements) {
        return static_cast<uint32_t>(sizeof(ArrayHeader) + sizeof(E) * num_elements);
    }
};

template <typename E>
struct Array_Data {
    ArrayHeader header;

    E* storage() { return reinterpret_cast<E*>(reinterpret_cast<char*>(this) + sizeof(ArrayHeader)); }
    const E* storage() const {
        return reinterpret_cast<const E*>(reinterpret_cast<const char*>(this) + sizeof(ArrayHeader));
    }
    uint32_t size() const { return header.num_elements; }
};
using String_Data = Array_Data<uint8_t>;

static_assert(ArrayTraits<uint8_t>::kMaxNumElements == 4294967287u, "byte array limit");
static_assert(ArrayTraits<int32_t>::kMaxNumElements == 1073741821u, "4-byte array limit");
static_assert(ArrayTraits<uint64_t>::kMaxNumElements == 536870910u, "pointer array limit");

// Growable, 8-aligned, zero-filled storage addressed by offsets, so that
// writers stay valid when a later allocation moves the bytes.
class Buffer {
public:
    explicit Buffer(std::vector<uint8_t>* storage) : storage_(storage) {}

    size_t Allocate(size_t num_bytes) {
        const size_t offset = storage_->size();
        storage_->resize(offset + Align(num_bytes));
        return offset;
    }
    void* Get(size_t offset) { return storage_->data() + offset; }
    template <typename T>
    T* Get(size_t offset) {
        return reinterpret_cast<T*>(Get(offset));
    }
    size_t size() const { return storage_->size(); }

private:
    std::vector<uint8_t>* storage_;
};

// Refers to one object in a Buffer by offset.
template <typename T>
class BufferWriter {
public:
    void Allocate(Buffer* buffer, size_t num_bytes = sizeof(T)) {
        buffer_ = buffer;
        index_ = buffer->Allocate(num_bytes);
    }
    bool is_null() const { return buffer_ == nullptr; }
    size_t offset() const { return index_; }
    T* data() { return buffer_ ? buffer_->Get<T>(index_) : nullptr; }
    T* operator->() { return data(); }

private:
    Buffer* buffer_ = nullptr;
    size_t index_ = 0;
};

}  // namespace internal
}  // namespace mojo
