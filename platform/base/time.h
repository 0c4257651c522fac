// Durations and monotonic time points. Plain value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace base {

// A signed count of microseconds. Arithmetic is plain int64_t without saturation, so callers must
// keep results in range.
class TimeDelta {
public:
    constexpr TimeDelta() = default;

    static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
    // Scaled before storing, so 5 becomes 5000 and the product, not just ms, must fit in int64_t.
    static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
    static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }
    // is_max() recognises this by exact value, so Max() less one microsecond is an ordinary
    // duration again.
    static constexpr TimeDelta Max() { return TimeDelta(std::numeric_limits<int64_t>::max()); }

    constexpr int64_t InMicroseconds() const { return us_; }
    // Division truncates toward zero: 1999 us gives 1 ms, -1999 us gives -1, and a positive delta
    // under a millisecond gives 0.
    constexpr int64_t InMilliseconds() const { return us_ / 1000; }
    constexpr int64_t InSeconds() const { return us_ / 1000000; }
    // Keeps the fraction: 1500000 us gives 1.5, where InSeconds() gives 1.
    constexpr double InSecondsF() const { return static_cast<double>(us_) / 1e6; }
    constexpr bool is_zero() const { return us_ == 0; }
    constexpr bool is_max() const { return us_ == std::numeric_limits<int64_t>::max(); }
    std::chrono::microseconds ToChrono() const { return std::chrono::microseconds(us_); }

    constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
    constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
    constexpr TimeDelta operator*(int64_t n) const { return TimeDelta(us_ * n); }
    constexpr bool operator==(TimeDelta o) const { return us_ == o.us_; }
    constexpr bool operator!=(TimeDelta o) const { return us_ != o.us_; }
    constexpr bool operator<(TimeDelta o) const { return us_ < o.us_; }
    constexpr bool operator<=(TimeDelta o) const { return us_ <= o.us_; }
    constexpr bool operator>(TimeDelta o) const { return us_ > o.us_; }
    constexpr bool operator>=(TimeDelta o) const { return us_ >= o.us_; }

private:
    // Private, so callers must name a unit to turn an integer into a duration.
    constexpr explicit TimeDelta(int64_t us) : us_(us) {}
    int64_t us_ = 0;
};

constexpr TimeDelta Microseconds(int64_t n) {
    return TimeDelta::FromMicroseconds(n);
}
constexpr TimeDelta Milliseconds(int64_t n) {
    return TimeDelta::FromMilliseconds(n);
}
constexpr TimeDelta Seconds(int64_t n) {
    return TimeDelta::FromSeconds(n);
}

// Monotonic clock (steady_clock).
class TimeTicks {
public:
    // A default-made value sits at the clock's epoch, which is_null() reports as unset.
    constexpr TimeTicks() = default;
    static TimeTicks Now() { return TimeTicks(std::chrono::steady_clock::now()); }
    std::chrono::steady_clock::time_point ToChrono() const { return tp_; }
    bool is_null() const { return tp_ == std::chrono::steady_clock::time_point(); }

    TimeDelta operator-(TimeTicks o) const {
        // Negative when o is the later point; a finer clock difference is truncated, so 1999 ns
        // gives 1 us.
        return TimeDelta::FromMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(tp_ - o.tp_).count());
    }
    // d must still fit once converted to the clock's own tick, which Max() does not when that tick
    // is a nanosecond.
    TimeTicks operator+(TimeDelta d) const { return TimeTicks(tp_ + d.ToChrono()); }
    bool operator<(TimeTicks o) const { return tp_ < o.tp_; }
    bool operator<=(TimeTicks o) const { return tp_ <= o.tp_; }
    bool operator==(TimeTicks o) const { return tp_ == o.tp_; }

private:
    explicit TimeTicks(std::chrono::steady_clock::time_point tp) : tp_(tp) {}
    std::chrono::steady_clock::time_point tp_{};
};

}  // namespace base
