#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::pio {

// A printed value of any type. A value that turns itself into bytes is held as a
// std::shared_ptr<Marshaled>; a value that is its own marshaler as a
// std::shared_ptr<Marshaler>. Byte strings are held as std::string.
using Value = std::any;

// Bytes produced for a value, or the error that prevented them.
struct MarshalResult {
  std::string bytes;
  corvane::Error err;
};

// Turns values into bytes. It answers ErrMarshalNotResponsible for values it does not handle,
// so that a chain of marshalers asks the next one.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual MarshalResult Marshal(const Value& v) = 0;
};

// A value that turns itself into bytes.
class Marshaled {
 public:
  virtual ~Marshaled() = default;
  virtual MarshalResult Marshal() const = 0;
};

using MarshalerFunc = std::function<MarshalResult(const Value&)>;

}  // namespace corvane::pio
