// Reference-counted ownership of platform objects (task runners). An alias of
// std::shared_ptr: thread-safe counting, copy and destroy from any thread.
#pragma once

#include <memory>
#include <utility>

template <typename T>
using scoped_refptr = std::shared_ptr<T>;

namespace base {

template <typename T, typename... Args>
scoped_refptr<T> MakeRefCounted(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace base
