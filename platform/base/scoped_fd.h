// Owns a file descriptor and closes it. Move-only; not synchronised.
#pragma once

#include <utility>

namespace base {

class ScopedFD {
public:
    ScopedFD() = default;
    explicit ScopedFD(int fd) : fd_(fd) {}
    ScopedFD(ScopedFD&& o) noexcept : fd_(o.release()) {}
    ScopedFD& operator=(ScopedFD&& o) noexcept {
        // Releasing the source first leaves it at -1, so only one object closes the descriptor;
        // self-assignment changes nothing.
        if (this != &o) reset(o.release());
        return *this;
    }
    ScopedFD(const ScopedFD&) = delete;
    ScopedFD& operator=(const ScopedFD&) = delete;
    ~ScopedFD() { reset(); }

    int get() const { return fd_; }
    bool is_valid() const { return fd_ >= 0; }
    explicit operator bool() const { return is_valid(); }
    // Gives up ownership without closing: the caller must now close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    // Any negative value means nothing is held.
    int fd_ = -1;
};

}  // namespace base
