// Holders of generated structs: StructPtr on the heap, InlinedStructPtr in
// place. Both can be null.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace mojo {

// Sole owner of its struct: a move leaves the source null, and a deep copy has to be asked for
// with Clone.
template <typename S>
class StructPtr {
public:
    using Struct = S;

    StructPtr() = default;
    StructPtr(std::nullptr_t) {}
    // The tag separates building a struct from making a null pointer: StructPtr(std::in_place)
    // holds a default-built S, while StructPtr() holds nothing.
    template <typename... Args>
    explicit StructPtr(std::in_place_t, Args&&... args) : ptr_(new S(std::forward<Args>(args)...)) {}
    StructPtr(StructPtr&&) noexcept = default;
    StructPtr& operator=(StructPtr&&) noexcept = default;
    StructPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    StructPtr(const StructPtr&) = delete;
    StructPtr& operator=(const StructPtr&) = delete;

    // Constness covers the pointer, not the struct, so a const StructPtr still gives mutable
    // access.
    S* get() const { return ptr_.get(); }
    S& operator*() const { return *ptr_; }
    S* operator->() const { return ptr_.get(); }
    bool is_null() const { return !ptr_; }
    explicit operator bool() const { return static_cast<bool>(ptr_); }
    void reset() { ptr_.reset(); }

    StructPtr Clone() const { return is_null() ? StructPtr() : ptr_->Clone(); }
    bool Equals(const StructPtr& other) const {
        // Two nulls are equal and a null never equals a struct; past this line both pointers can
        // be dereferenced.
        if (is_null() || other.is_null()) return is_null() && other.is_null();
        return ptr_->Equals(*other.ptr_);
    }

private:
    std::unique_ptr<S> ptr_;
};

// value_ exists even while the holder is null, so S must be complete and default-constructible,
// and cannot contain itself this way. valid_ alone decides whether the value counts.
template <typename S>
class InlinedStructPtr {
public:
    using Struct = S;

    InlinedStructPtr() = default;
    InlinedStructPtr(std::nullptr_t) {}
    template <typename... Args>
    explicit InlinedStructPtr(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...), valid_(true) {}
    // A defaulted move would copy the flag and leave the source claiming a moved-from value; the
    // exchange makes it null.
    InlinedStructPtr(InlinedStructPtr&& other) noexcept
        : value_(std::move(other.value_)), valid_(std::exchange(other.valid_, false)) {}
    InlinedStructPtr& operator=(InlinedStructPtr&& other) noexcept {
        // Without this check a self-move would move value_ onto itself and could lose its
        // contents.
        if (this != &other) {
            value_ = std::move(other.value_);
            valid_ = std::exchange(other.valid_, false);
        }
        return *this;
    }
    InlinedStructPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    InlinedStructPtr(const InlinedStructPtr&) = delete;
    InlinedStructPtr& operator=(const InlinedStructPtr&) = delete;

    // The cast gives the same shallow constness as StructPtr. Null comes back while invalid, so
    // operator* and operator-> need a non-null holder.
    S* get() const { return valid_ ? const_cast<S*>(&value_) : nullptr; }
    S& operator*() const { return *get(); }
    S* operator->() const { return get(); }
    bool is_null() const { return !valid_; }
    explicit operator bool() const { return valid_; }
    void reset() {
        // Assigning a fresh S releases what the old value held now, not when the holder is
        // destroyed.
        value_ = S();
        valid_ = false;
    }

    InlinedStructPtr Clone() const { return is_null() ? InlinedStructPtr() : value_.Clone(); }
    bool Equals(const InlinedStructPtr& other) const {
        // The flags are compared first, because a null holder may still carry leftover moved-from
        // contents in value_.
        if (is_null() || other.is_null()) return is_null() && other.is_null();
        return value_.Equals(other.value_);
    }

private:
    S value_{};
    bool valid_ = false;
};

}  // namespace mojo
