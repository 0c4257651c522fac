#pragma once

#include <cstdint>

namespace mojo {

// Converts a caller's integer to a generated enum when it is one of the
// enum's values. A value outside the enum must not be sent: the receiver's
// validator would reject the message and close the connection.
template <typename Enum>
bool ConvertToKnownEnumValue(int32_t raw, Enum* out) {
    const Enum value = static_cast<Enum>(raw);
    if (!IsKnownEnumValue(value)) return false;
    *out = value;
    return true;
}

}  // namespace mojo
