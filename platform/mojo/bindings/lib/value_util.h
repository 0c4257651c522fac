// Clone, Equals and Hash over the value types generated structs hold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/mojo/bindings/struct_ptr.h"

namespace mojo {

// Fallback for plain values, which it copies with their copy constructor. The struct pointer and
// vector overloads below are more specialised, so overload resolution prefers them.
template <typename T>
T Clone(const T& value) {
    return value;
}
template <typename S>
StructPtr<S> Clone(const StructPtr<S>& value) {
    return value.Clone();
}
template <typename S>
InlinedStructPtr<S> Clone(const InlinedStructPtr<S>& value) {
    return value.Clone();
}
// Clones element by element because struct pointers are move-only, so a vector of them has no
// usable copy constructor. Nested vectors recurse through this same overload.
template <typename T>
std::vector<T> Clone(const std::vector<T>& values) {
    std::vector<T> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(Clone(v));
    return out;
}

template <typename T>
bool Equals(const T& a, const T& b) {
    return a == b;
}
template <typename S>
bool Equals(const StructPtr<S>& a, const StructPtr<S>& b) {
    return a.Equals(b);
}
template <typename S>
bool Equals(const InlinedStructPtr<S>& a, const InlinedStructPtr<S>& b) {
    return a.Equals(b);
}
template <typename T>
bool Equals(const std::vector<T>& a, const std::vector<T>& b) {
    // Must come before the loop, which indexes b with positions taken from a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!Equals(a[i], b[i])) return false;
    return true;
}

namespace internal {

// Order matters, so swapped fields normally hash differently: seed 1 with h 2 gives 1 ^ (2 + 64 +
// 0) = 67, while seed 2 with h 1 gives 2 ^ (1 + 128 + 0) = 131.
inline size_t HashCombine(size_t seed, size_t h) {
    return seed ^ (h + (seed << 6) + (seed >> 2));
}

// Integers, bools and enums hash to their value, sign-extended.
template <typename T>
size_t Hash(size_t seed, const T& value) {
    if constexpr (std::is_enum<T>::value) {
        using U = std::underlying_type_t<T>;
        return HashCombine(seed, static_cast<size_t>(static_cast<int64_t>(static_cast<U>(value))));
    } else if constexpr (std::is_integral<T>::value) {
        if constexpr (std::is_signed<T>::value) {
            // An int8_t of -1 widens to a size_t with every bit set, whereas a uint8_t of 255
            // takes the unsigned branch and stays 255.
            return HashCombine(seed, static_cast<size_t>(static_cast<int64_t>(value)));
        } else {
            return HashCombine(seed, static_cast<size_t>(value));
        }
    } else {
        return HashCombine(seed, std::hash<T>()(value));
    }
}
inline size_t Hash(size_t seed, const std::string& value) {
    return HashCombine(seed, std::hash<std::string>()(value));
}
// A null struct folds 0.
template <typename S>
size_t Hash(size_t seed, const StructPtr<S>& value) {
    // The struct folds its own fields into the seed. The null case still changes a nonzero seed: 1
    // becomes 1 ^ (0 + 64 + 0) = 65.
    return value ? value->Hash(seed) : HashCombine(seed, 0);
}
template <typename S>
size_t Hash(size_t seed, const InlinedStructPtr<S>& value) {
    return value ? value->Hash(seed) : HashCombine(seed, 0);
}

}  // namespace internal
}  // namespace mojo
