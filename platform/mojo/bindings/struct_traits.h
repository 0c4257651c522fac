#pragma once

namespace mojo {

// Reads a struct's data view into a user type: specialised per struct by the
// generated code, with `static bool Read(DataView input, UserType* output)`.
template <typename DataViewType, typename UserType>
struct StructTraits;

namespace internal {
// Writes a user value into a message: `static size_t Serialize(const
// UserType&, Message*)` returns the offset of the new object or kNoObject.
template <typename DataViewType, typename UserType>
struct Serializer;
}  // namespace internal

}  // namespace mojo
