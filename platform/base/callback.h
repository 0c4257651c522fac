// Type-erased callbacks with bound arguments.
//
// Threading: a callback object is not synchronised; hand it to another thread
// by moving it (a task, a reply). Its bound state is destroyed on the thread
// that runs it or drops it. A callback bound to a weak pointer is cancelled
// (does nothing) once that pointer has expired; check and run on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace base {

// Declared ahead of the traits below, which must recognise both templates by name; only the
// R(A...) form is ever defined, so any other template argument stays an incomplete type.
template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

namespace internal {

// Type-erased face of a bound state. Arguments travel as Args&&, so a by-value parameter crosses
// the virtual call without another copy, and a reference parameter collapses back to the same
// reference.
template <typename R, typename... Args>
struct OnceStateBase {
    virtual ~OnceStateBase() = default;
    virtual R Run(Args&&... args) = 0;
    virtual bool IsCancelled() const = 0;
};

template <typename R, typename... Args>
struct RepeatingStateBase {
    virtual ~RepeatingStateBase() = default;
    virtual R Run(Args&&... args) = 0;
    virtual bool IsCancelled() const = 0;
};

// Marks a raw pointer as bound without ownership: the pointee must outlive each run of the
// callback. Pass turns the wrapper back into a T* for the functor.
template <typename T>
class UnretainedWrapper {
public:
    explicit UnretainedWrapper(T* p) : p_(p) {}
    T* get() const { return p_; }

private:
    T* p_;
};

// Ties the pointee's lifetime to the bound state. The functor receives a plain T* and must not
// delete it; in a repeating callback each run sees the same object.
template <typename T>
class OwnedWrapper {
public:
    explicit OwnedWrapper(T* p) : p_(p) {}
    explicit OwnedWrapper(std::unique_ptr<T> p) : p_(std::move(p)) {}
    T* get() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<std::weak_ptr<T>> : std::true_type {};
template <typename T>
struct IsWeakPtr<boost::weak_ptr<T>> : std::true_type {};

template <typename T>
struct IsOnceCallback : std::false_type {};
template <typename S>
struct IsOnceCallback<OnceCallback<S>> : std::true_type {};
template <typename T>
struct IsRepeatingCallback : std::false_type {};
template <typename S>
struct IsRepeatingCallback<RepeatingCallback<S>> : std::true_type {};

// Run type of a functor: the signature it is called with, the receiver of a
// method first.
template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
    using RunType = R(A...);
    static constexpr bool is_method = false;
};
// Since C++17 noexcept is part of the function type, so without this match a noexcept function
// would find no traits.
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...) noexcept> : FunctorTraits<R (*)(A...)> {};

// RunType lists the receiver first, so a bound receiver counts as one bound argument like the
// others. LambdaRunType leaves it out, because the object of a lambda's operator() is the functor
// itself and is not bound by the caller.
#define QMD_METHOD_TRAITS(QUALS)                     \
    template <typename R, typename C, typename... A> \
    struct FunctorTraits<R (C::*)(A...) QUALS> {     \
        using RunType = R(C*, A...);                 \
        using LambdaRunType = R(A...);               \
        static constexpr bool is_method = true;      \
    };
QMD_METHOD_TRAITS()
QMD_METHOD_TRAITS(const)
QMD_METHOD_TRAITS(noexcept)
QMD_METHOD_TRAITS(const noexcept)
QMD_METHOD_TRAITS(&)
QMD_METHOD_TRAITS(const&)
#undef QMD_METHOD_TRAITS

// Lambdas and other function objects with one call operator.
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>> {
    using RunType = typename FunctorTraits<decltype(&F::operator())>::LambdaRunType;
    // Not a method even though operator() is one: a weak pointer bound first to a lambda is
    // therefore an ordinary argument, and its expiry does not cancel the callback.
    static constexpr bool is_method = false;
};

// A callback can itself be bound further: binding one int to a OnceCallback<void(int, int)> leaves
// a void(int).
template <typename S>
struct FunctorTraits<OnceCallback<S>> {
    using RunType = S;
    static constexpr bool is_method = false;
};
template <typename S>
struct FunctorTraits<RepeatingCallback<S>> {
    using RunType = S;
    static constexpr bool is_method = false;
};

template <typename... T>
struct TypeList {};

// Removes the first N types. This primary template ends the recursion at N == 0, and also when the
// list runs out early, so too many bound arguments are not reported here but where the functor is
// invoked.
template <size_t N, typename List, typename = void>
struct DropTypes {
    using Type = List;
};
template <size_t N, typename H, typename... T>
struct DropTypes<N, TypeList<H, T...>, std::enable_if_t<(N > 0)>> {
    using Type = typename DropTypes<N - 1, TypeList<T...>>::Type;
};

template <typename R, typename List>
struct MakeSignature;
template <typename R, typename... A>
struct MakeSignature<R, TypeList<A...>> {
    using Type = R(A...);
};

template <typename Sig>
struct SignatureParts;
template <typename R, typename... A>
struct SignatureParts<R(A...)> {
    using Return = R;
    using Args = TypeList<A...>;
};

// Signature left for Run after binding. For void (C::*)(int, bool) with a receiver and an int
// bound, RunType is void(C*, int, bool); dropping two types gives void(bool).
template <typename F, size_t NumBound>
using UnboundRunType = typename MakeSignature<
    typename SignatureParts<typename FunctorTraits<F>::RunType>::Return,
    typename DropTypes<NumBound, typename SignatureParts<typename FunctorTraits<F>::RunType>::Args>::Type>::Type;

// Bound values as handed to the functor: wrappers unwrapped; a once
// callback moves them out, a repeating one lends them.
template <bool kOnce, typename T>
decltype(auto) Pass(T& v) {
    if constexpr (kOnce) {
        // Yields T&&, so the stored value is only moved from if the functor's parameter takes it
        // over.
        return std::move(v);
    } else {
        // Yields T&: a functor that takes a reference can change the stored value, and the next
        // run sees the change.
        return static_cast<T&>(v);
    }
}
// Partial ordering prefers this overload and the next to the general one, so wrappers never reach
// the functor as wrappers.
template <bool kOnce, typename T>
T* Pass(UnretainedWrapper<T>& v) {
    return v.get();
}
template <bool kOnce, typename T>
T* Pass(OwnedWrapper<T>& v) {
    return v.get();
}

template <bool kOnce, typename Functor, typename... A>
decltype(auto) InvokeFunctor(Functor& f, A&&... args) {
    // A once callback has only an rvalue Run, so as a functor it needs the move whatever kOnce is;
    // callbacks also have no operator() that std::invoke could use.
    if constexpr (IsOnceCallback<Functor>::value) {
        return std::move(f).Run(std::forward<A>(args)...);
    } else if constexpr (IsRepeatingCallback<Functor>::value) {
        return f.Run(std::forward<A>(args)...);
    } else if constexpr (kOnce) {
        return std::invoke(std::move(f), std::forward<A>(args)...);
    } else {
        return std::invoke(f, std::forward<A>(args)...);
    }
}

template <typename Functor, typename... Bound>
struct BindStorage {
    using FirstBound = std::decay_t<std::tuple_element_t<0, std::tuple<Bound..., void*>>>;
    // True only for a member function whose first bound value is a weak pointer. The void* added
    // in FirstBound keeps element 0 valid when nothing is bound.
    static constexpr bool kWeakReceiver =
        sizeof...(Bound) > 0 && FunctorTraits<Functor>::is_method&& IsWeakPtr<FirstBound>::value;

    template <typename F, typename... B>
    explicit BindStorage(F&& f, B&&... b) : functor(std::forward<F>(f)), bound(std::forward<B>(b)...) {}

    // Reports expiry of a weak receiver, or asks a nested callback, so cancellation shows through
    // layers of binding. Other functors are never cancelled.
    bool IsCancelled() const {
        if constexpr (kWeakReceiver) {
            return std::get<0>(bound).expired();
        } else if constexpr (IsOnceCallback<Functor>::value || IsRepeatingCallback<Functor>::value) {
            return functor.IsCancelled();
        } else {
            return false;
        }
    }

    template <bool kOnce, typename R, size_t... I, typename... A>
    R Invoke(std::index_sequence<I...>, A&&... args) {
        if constexpr (kWeakReceiver) {
            // A skipped call has no value to return, so only void can be allowed.
            static_assert(std::is_void<R>::value, "a callback bound to a weak pointer must return void");
            // Locking once, rather than testing expired() first, leaves no gap in which the
            // receiver could die; strong then keeps it alive until the call returns.
            auto strong = std::get<0>(bound).lock();
            if (!strong) return;
            InvokeFunctor<kOnce>(functor, strong.get(), Pass<kOnce>(std::get<I + 1>(bound))...,
                                 std::forward<A>(args)...);
        } else {
            return InvokeFunctor<kOnce>(functor, Pass<kOnce>(std::get<I>(bound))..., std::forward<A>(args)...);
        }
    }

    Functor functor;
    std::tuple<Bound...> bound;
};

// The bound state behind a callback: kOnce moves bound values into the call,
// otherwise they are lent to each call.
template <bool kOnce, typename Sig, typename Functor, typename... Bound>
struct BindState;
template <bool kOnce, typename R, typename... A, typename Functor, typename... Bound>
struct BindState<kOnce, R(A...), Functor, Bound...> final
    : std::conditional_t<kOnce, OnceStateBase<R, A...>, RepeatingStateBase<R, A...>> {
    template <typename F, typename... B>
    explicit BindState(F&& f, B&&... b) : storage(std::forward<F>(f), std::forward<B>(b)...) {}
    R Run(A&&... args) override {
        using Storage = BindStorage<Functor, Bound...>;
        // The weak receiver is passed separately by Invoke, so it is left out of the index count.
        constexpr size_t n = sizeof...(Bound) - (Storage::kWeakReceiver ? 1 : 0);
        return storage.template Invoke<kOnce, R>(std::make_index_sequence<n>(), std::forward<A>(args)...);
    }
    bool IsCancelled() const override { return storage.IsCancelled(); }
    BindStorage<Functor, Bound...> storage;
};

// A repeating callback run once.
template <typename R, typename... A>
struct RepeatingAsOnce final : OnceStateBase<R, A...> {
    explicit RepeatingAsOnce(std::shared_ptr<RepeatingStateBase<R, A...>> s) : state(std::move(s)) {}
    // Runs the shared state, so bound values are lent and not moved out; other copies of the
    // repeating callback stay usable afterwards.
    R Run(A&&... args) override { return state->Run(std::forward<A>(args)...); }
    bool IsCancelled() const override { return state->IsCancelled(); }
    std::shared_ptr<RepeatingStateBase<R, A...>> state;
};

}  // namespace internal

template <typename R, typename... A>
class OnceCallback<R(A...)> {
public:
    using RunType = R(A...);

    OnceCallback() = default;
    // Implicit, so nullptr can be passed where a callback is expected; it gives the same null
    // state as the default constructor.
    OnceCallback(std::nullptr_t) {}
    explicit OnceCallback(std::unique_ptr<internal::OnceStateBase<R, A...>> state) : state_(std::move(state)) {}
    // Implicit too: a repeating callback fits wherever a once callback is wanted. There is no
    // conversion the other way.
    OnceCallback(RepeatingCallback<R(A...)> other);
    OnceCallback(OnceCallback&&) noexcept = default;
    OnceCallback& operator=(OnceCallback&&) noexcept = default;
    OnceCallback(const OnceCallback&) = delete;
    OnceCallback& operator=(const OnceCallback&) = delete;

    bool is_null() const { return !state_; }
    explicit operator bool() const { return static_cast<bool>(state_); }
    // A null callback counts as cancelled, so MaybeValid also serves as a null check.
    bool IsCancelled() const { return !state_ || state_->IsCancelled(); }
    bool MaybeValid() const { return !IsCancelled(); }
    void Reset() { state_.reset(); }

    // Consumes the callback; its bound state is destroyed after the call.
    R Run(A... args) && {
        // Taking the state out first makes this object null before the functor runs, so the
        // functor may reassign or destroy the callback that is running it. The callback must not
        // be null here.
        std::unique_ptr<internal::OnceStateBase<R, A...>> state = std::move(state_);
        return state->Run(std::forward<A>(args)...);
    }

private:
    std::unique_ptr<internal::OnceStateBase<R, A...>> state_;
};

// Copies share one bound state, so a value changed by one copy's run is seen by the others, and
// the state lives until the last copy goes.
template <typename R, typename... A>
class RepeatingCallback<R(A...)> {
public:
    using RunType = R(A...);

    RepeatingCallback() = default;
    RepeatingCallback(std::nullptr_t) {}
    explicit RepeatingCallback(std::shared_ptr<internal::RepeatingStateBase<R, A...>> state)
        : state_(std::move(state)) {}

    bool is_null() const { return !state_; }
    explicit operator bool() const { return static_cast<bool>(state_); }
    bool IsCancelled() const { return !state_ || state_->IsCancelled(); }
    bool MaybeValid() const { return !IsCancelled(); }
    void Reset() { state_.reset(); }
    // Compares identity, not content: copies are equal, two separate binds of the same function
    // are not, and two null callbacks are.
    bool operator==(const RepeatingCallback& o) const { return state_ == o.state_; }
    bool operator!=(const RepeatingCallback& o) const { return state_ != o.state_; }

    // Uses state_ in place without taking a reference of its own, so some copy must stay alive
    // until the call ends.
    R Run(A... args) const& { return state_->Run(std::forward<A>(args)...); }
    R Run(A... args) && {
        // The local reference keeps the state alive even if this object is destroyed during the
        // call.
        std::shared_ptr<internal::RepeatingStateBase<R, A...>> state = std::move(state_);
        return state->Run(std::forward<A>(args)...);
    }

private:
    friend class OnceCallback<R(A...)>;
    std::shared_ptr<internal::RepeatingStateBase<R, A...>> state_;
};

template <typename R, typename... A>
OnceCallback<R(A...)>::OnceCallback(RepeatingCallback<R(A...)> other) {
    // A null source leaves this callback null; wrapping it would make is_null() report false for
    // something that cannot run.
    if (other.state_) state_ = std::make_unique<internal::RepeatingAsOnce<R, A...>>(std::move(other.state_));
}

template <typename T>
internal::UnretainedWrapper<T> Unretained(T* p) {
    return internal::UnretainedWrapper<T>(p);
}
// Takes ownership at once and frees with delete, so p must come from new and have no other owner.
template <typename T>
internal::OwnedWrapper<T> Owned(T* p) {
    return internal::OwnedWrapper<T>(p);
}
template <typename T>
internal::OwnedWrapper<T> Owned(std::unique_ptr<T> p) {
    return internal::OwnedWrapper<T>(std::move(p));
}

// Binds leading arguments; the rest are given to Run. Member functions take
// their receiver first: a raw pointer, a std or boost shared pointer, or a
// std or boost weak pointer (the call is skipped once it has expired).
template <typename Functor, typename... Bound>
auto BindOnce(Functor&& functor, Bound&&... bound) {
    using F = std::decay_t<Functor>;
    using Sig = internal::UnboundRunType<F, sizeof...(Bound)>;
    using State = internal::BindState<true, Sig, F, std::decay_t<Bound>...>;
    // Functor and arguments are stored decayed, so a bound reference or array becomes a copied or
    // moved value, or a pointer.
    return OnceCallback<Sig>(
        std::unique_ptr<State>(new State(std::forward<Functor>(functor), std::forward<Bound>(bound)...)));
}

template <typename Functor, typename... Bound>
auto BindRepeating(Functor&& functor, Bound&&... bound) {
    using F = std::decay_t<Functor>;
    using Sig = internal::UnboundRunType<F, sizeof...(Bound)>;
    using State = internal::BindState<false, Sig, F, std::decay_t<Bound>...>;
    return RepeatingCallback<Sig>(
        std::make_shared<State>(std::forward<Functor>(functor), std::forward<Bound>(bound)...));
}

namespace internal {
// The target type at the point of use fixes A, which is why one object can convert to callbacks
// with different parameters.
struct DoNothingType {
    template <typename... A>
    operator OnceCallback<void(A...)>() const {
        // The result is a real, non-null callback, unlike one made from nullptr, so it may be run.
        return BindOnce([](A...) {});
    }
    template <typename... A>
    operator RepeatingCallback<void(A...)>() const {
        return BindRepeating([](A...) {});
    }
};
}  // namespace internal

// Converts to a callback of any void signature that does nothing.
inline internal::DoNothingType DoNothing() {
    return {};
}

}  // namespace base
