// Result-or-error values: every operation of the system returns one of these
// instead of throwing across a module boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace dazo {

// Carries an error on its way into a Result: err() wraps the value, and the Result constructors
// unwrap it and convert it to their own error type. The separate type keeps the two sides apart
// even when both are the same, as in Result<std::string, std::string>.
template <class E>
struct Err {
  E error;
};

// err(value) marks a value as the error side of a Result.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so a function can return the bare value; the index selects the success side without
  // relying on the type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, Err<E>{E(std::move(e.error))}) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Returns a reference into this Result, so the value must be moved out before a temporary Result
  // is gone.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_).error;
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_).error;
  }
  E&& error() && {
    assert(!ok());
    return std::move(std::get<1>(v_).error);
  }

 private:
  std::variant<T, Err<E>> v_;
};

// With no value to store, a flag marks failure and error_ exists even on success, so E must be
// default-constructible. A default-constructed Result is a success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;  // success: `return {};`
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Result(Err<G> e) : error_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(failed_);
    return error_;
  }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace dazo
