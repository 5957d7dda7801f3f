#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::config {

// One value of the store's tree: null, boolean, number (decoded JSON numbers are always
// doubles; callers may also put in integers), text, list of values or string-keyed map of
// values. Maps keep their keys in ascending byte order.
using Value = nlohmann::json;

// The value's default text form, as typed reads see it: a text is itself, a double its
// shortest form with exponent notation outside 1e-4..1e6 ("2022", "0.5", "1e+06"), an
// integer its digits, null "<nil>", a list "[a b]", a map "map[k:v x:y]".
std::string ValueText(const Value& value);

// Deep merge with override: every entry of src takes the place of dst's entry under the same
// key, except that two maps under one key are merged the same way. Keys only in dst stay.
void DeepMerge(Value& dst, const Value& src);

}  // namespace corvane::config
