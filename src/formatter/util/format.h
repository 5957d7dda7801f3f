#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/error.h"

namespace corvane::formatter::util {

// The type name %T prints for T: Go-style names for the built-in kinds ("string", "int",
// "uint32", "float64", "bool", "error"); a class may name itself with a static
// `kTypeName`; anything else gets its demangled C++ name.
std::string DemangledName(const std::type_info& info);

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { U::kTypeName; }) return std::string(U::kTypeName);
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, Error>) return "error";
  else if constexpr (std::is_convertible_v<const U&, std::string_view>) return "string";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_integral_v<U>) return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U));
  else return DemangledName(typeid(U));
}

// One argument of Sprintf, reduced to the kinds the verbs know. A class type takes part
// by offering `std::string FormatText(const T&)`, found by argument-dependent lookup:
// %v and %s print that text.
struct FormatArg {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool };
  Kind kind = Kind::kText;
  std::string_view text;  // kText: points at the argument or at `owned`
  std::string owned;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string type;

  template <class T>
  FormatArg(const T& v) : type(TypeName<T>()) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind = Kind::kBool;
      b = v;
    } else if constexpr (std::is_same_v<U, Error>) {
      text = v.Message();
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      text = std::string_view(v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind = Kind::kSigned;
      i = v;
    } else if constexpr (std::is_integral_v<U>) {
      kind = Kind::kUnsigned;
      u = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind = Kind::kFloat;
      d = v;
    } else {
      owned = FormatText(v);
      text = owned;
    }
  }
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;
};

// printf-style formatting with the verbs of Go's fmt that this system uses:
//   %s  a text unchanged, an error's message
//   %d  an integer in decimal          %x  an integer or a text in lower-case hexadecimal
//   %q  a text in double quotes with backslash escapes, cut at 1 KiB (see Quote in escape.h)
//   %v  a value's default text form    %T  the value's type name       %%  a percent sign
// Flags '-' and '0' and a decimal width are honoured (e.g. "%-8s", "%4d", "%02d").
// A verb without an argument prints "%!v(MISSING)"; surplus arguments are appended as
// "%!(EXTRA type=value, ...)".
std::string FormatList(std::string_view format, std::initializer_list<const FormatArg*> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return [&](const auto&... fa) { return FormatList(format, {&fa...}); }(FormatArg(args)...);
}

// A double in its shortest form that reads back the same, as Go's %v prints it: plain
// notation for exponents -4..5, otherwise exponent notation ("1e+06", "1.5e-07").
std::string FormatFloatV(double value);

// A double as the shortest fixed-point decimal that reads back the same, with no exponent
// ("2022", "0.001", "1e21" becomes "1000000000000000000000").
std::string FormatFloatFixed(double value);

}  // namespace corvane::formatter::util
