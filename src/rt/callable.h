#pragma once
// Callables handed to coroutines. g++ 12 copies a lambda or aggregate
// temporary written in a full-expression that holds a co_await bit for bit
// and then destroys both copies: read_doc's `[path]` capture was freed twice,
// corrupting the heap. So every coroutine that takes a callable accepts only
// a trivially copyable one, for which the stray copy is harmless; data the
// callable needs stays in a named local of the calling coroutine and is
// captured by reference:
//
//   auto r = co_await rt::run_blocking([&] { return read(path); });
#include <functional>
#include <type_traits>
#include <utility>

namespace tolk::rt {

namespace detail {

template<class F>
constexpr void require_trivially_copyable_callable()
{
    static_assert(std::is_trivially_copyable_v<F>,
        "capture by reference and keep owned data in a named local: g++ 12 destroys a temporary of a co_await "
        "expression twice");
}

} // namespace detail

// The std::function parameter of a coroutine, made only from a trivially
// copyable callable (a std::function is not one).
template<class Sig>
class Callback;

template<class R, class... A>
class Callback<R(A...)> {
public:
    template<class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Callback> && std::is_invocable_r_v<R, F&, A...>)
    Callback(F fn) : fn(fn)
    {
        detail::require_trivially_copyable_callable<F>();
    }

    R operator()(A... args) const { return fn(std::forward<A>(args)...); }

private:
    std::function<R(A...)> fn;
};

} // namespace tolk::rt
