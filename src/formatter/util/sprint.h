#pragma once

#include <initializer_list>
#include <string>

#include "formatter/util/format.h"

namespace corvane::formatter::util {

// Joins values in their default text form (as %v prints them) and puts one blank between two
// adjacent values only when neither of them is a text. Format directives inside the values
// are not interpreted.
std::string SprintList(std::initializer_list<const FormatArg*> args);

template <class... Args>
std::string Sprint(const Args&... args) {
  return [&](const auto&... fa) { return SprintList({&fa...}); }(FormatArg(args)...);
}

}  // namespace corvane::formatter::util
