// A small expected-style result: errors are values, nothing throws in the core.
#pragma once
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace valko {

// Marks a value as the error, so a Result can be built from it even when T and E are the same
// type.
template <class E>
struct Err {
  E error;
};
// The error type is deduced with references and const dropped.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Precondition: ok() must hold for value() and the operators that use it, and !ok() for error(),
  // or std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  // Index 0 holds the value and index 1 the error. The in_place_index constructors keep this true
  // even when T and E coincide.
  std::variant<T, E> v_;
};

// Result<void, E>
struct Unit {};
// A result that carries no value: success is Unit{}.
template <class E = Error>
using Status = Result<Unit, E>;

}  // namespace valko
