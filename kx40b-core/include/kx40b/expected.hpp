/*
 * Either aliases the standard `expected` and `unexpected`, or defines a small result type over
 * `std::variant` whose index 0 holds the value and index 1 the error. A value, or anything
 * convertible to one, becomes a success implicitly, while an error reaches index 1 only when
 * wrapped in `unexpected`. The `void` form keeps a success flag and an error object.
 */
#pragma once
// `kx40b::expected` is `std::expected` wherever the standard library offers it. The fuzz
// targets are built with clang 14, whose front end cannot compile libstdc++'s <expected>;
// for that build alone a minimal stand-in with the same interface subset is used.

#if __has_include(<expected>) && defined(__cpp_concepts) && __cpp_concepts >= 202002L
#include <expected>
namespace kx40b {
using std::expected;
using std::unexpected;
}  // namespace kx40b
#else
#include <utility>
#include <variant>

namespace kx40b {

template <class E>
class unexpected {
  public:
    explicit unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    // Only exists for default-constructible `T`; the result counts as a success holding a
    // value-initialised `T`.
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // On an error this `std::get` throws `std::bad_variant_access`; check `has_value()` first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // On a success this throws `std::bad_variant_access` as well.
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
  public:
    expected() = default;
    template <class G>
    expected(unexpected<G> u) : e_(std::move(u).error()), ok_(false) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Checks nothing: a failed result is not reported here.
    void value() const {}
    E& error() & { return e_; }
    const E& error() const& { return e_; }

  private:
    // Value-initialised and meaningful only once `ok_` is false.
    E e_{};
    bool ok_ = true;
};

}  // namespace kx40b
#endif
