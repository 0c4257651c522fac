#pragma once

// Calling a plugin library's C function by name. The name is resolved through
// the library manager at every call and never cached, so a library that is
// put in place later is picked up by the next call. When the library manager
// is missing, the library cannot be opened or the name is not exported,
// nothing is called, nothing is logged and the caller's fallback applies.

#include <type_traits>
#include <utility>

#include "base/library_manager.h"

namespace com::pluginsystem::sdk {

// One function of one library, typed by its declaration.
template <typename Fn>
struct LibraryFunction {
    unsigned int library_id;
    const char* name;

    Fn resolve() const {
        auto manager = base::get_library_manager();
        if (!manager) return nullptr;
        void* address = nullptr;
        if (manager->get_proc_addr(library_id, name, &address) != 0 || address == nullptr) return nullptr;
        return reinterpret_cast<Fn>(address);
    }

    // For functions whose result is not read: true when it was called.
    template <typename... A>
    bool call(A&&... args) const {
        Fn function = resolve();
        if (function == nullptr) return false;
        function(std::forward<A>(args)...);
        return true;
    }

    template <typename R, typename... A>
    R call_or(R fallback, A&&... args) const {
        Fn function = resolve();
        if (function == nullptr) return fallback;
        return static_cast<R>(function(std::forward<A>(args)...));
    }
};

}  // namespace com::pluginsystem::sdk

// A function declared in one of the library headers, named once.
#define QMD_LIBRARY_FUNCTION(library_id, qualified_name, name) \
    (::com::pluginsystem::sdk::LibraryFunction<decltype(&qualified_name)>{(library_id), #name})
