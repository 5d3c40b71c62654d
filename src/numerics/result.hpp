// Result<T, E>: a value or an error, the return type of every fallible
// operation of the core.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "numerics/error.hpp"

namespace zelvo {

// The value type of a fallible operation that returns nothing.
struct Ok {};

template <class T, class E = ZelvoError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }

  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

using Status = Result<Ok>;

}  // namespace zelvo

#define ZELVO_CONCAT_INNER(a, b) a##b
#define ZELVO_CONCAT(a, b) ZELVO_CONCAT_INNER(a, b)

// ZELVO_TRY_ASSIGN(auto knots, cr_knots(col, k)); returns the error unchanged.
#define ZELVO_TRY_ASSIGN(lhs, expr)                                   \
  auto ZELVO_CONCAT(zelvo_try_, __LINE__) = (expr);                   \
  if (!ZELVO_CONCAT(zelvo_try_, __LINE__).ok())                       \
    return std::move(ZELVO_CONCAT(zelvo_try_, __LINE__)).error();     \
  lhs = std::move(ZELVO_CONCAT(zelvo_try_, __LINE__)).value()

// ZELVO_TRY(check_knots(knots)); for results whose value is not needed.
#define ZELVO_TRY(expr)                                               \
  do {                                                                \
    auto zelvo_try_status = (expr);                                   \
    if (!zelvo_try_status.ok()) return std::move(zelvo_try_status).error(); \
  } while (0)
