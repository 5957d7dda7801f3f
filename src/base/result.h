#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace corvane {

// A value or the Error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}              // NOLINT: implicit by design
  Result(corvane::Error error) : v_(std::move(error)) {  // NOLINT: implicit by design
    assert(!std::get<corvane::Error>(v_).Ok() && "a Result's error must be a failure");
  }

  bool Ok() const { return v_.index() == 0; }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  // The failure; a success yields the empty Error.
  corvane::Error Error() const { return Ok() ? corvane::Error() : std::get<1>(v_); }

 private:
  std::variant<T, corvane::Error> v_;
};

}  // namespace corvane
