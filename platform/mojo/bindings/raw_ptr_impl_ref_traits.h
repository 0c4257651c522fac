#ifndef PLATFORM_MOJO_BINDINGS_RAW_PTR_IMPL_REF_TRAITS_H_
#define PLATFORM_MOJO_BINDINGS_RAW_PTR_IMPL_REF_TRAITS_H_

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

#endif  // PLATFORM_MOJO_BINDINGS_RAW_PTR_IMPL_REF_TRAITS_H_
