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
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {     // NOLINT: implicit by design
    assert(!std::get<Error>(v_).ok() && "a Result's error must be a failure");
  }

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The failure; a success yields the empty Error.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane
