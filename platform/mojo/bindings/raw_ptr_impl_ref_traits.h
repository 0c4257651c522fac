#pragma once

namespace mojo {

// How a stub holds its implementation: a plain pointer the owner keeps valid
// while the receiver is bound.
template <typename Interface>
struct RawPtrImplRefTraits {
    using PointerType = Interface*;

    static bool IsNull(PointerType ptr) { return !ptr; }
    static Interface* GetRawPointer(PointerType* ptr) { return *ptr; }
};

}  // namespace mojo
