#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace corvane::config {

// A key path's steps are separated by this character: "db>hosts>0".
inline constexpr char kPathSeparator = '>';

// The key without surrounding white space, then without surrounding ">".
std::string formatKey(std::string_view key);

// The steps of a normal key ("a>b" gives a and b).
std::vector<std::string> splitKey(std::string_view key);

// Nested maps leading along steps (at least one) to value: a, b with v gives {a: {b: v}}.
Value buildValueByPath(const std::vector<std::string>& steps, Value value);

}  // namespace corvane::config
