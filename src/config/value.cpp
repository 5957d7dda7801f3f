/*
 * Renders configuration values as text and merges value trees, both by recursion over nested maps
 * and lists.
 */
#include "config/value.h"

#include "formatter/util/format.h"

namespace corvane::config {

std::string ValueText(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::string:
      return value.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Value::value_t::number_float:
      return formatter::util::FormatFloatV(value.get<double>());
    case Value::value_t::object: {
      std::string out = "map[";
      // {"a": true, "b": [null, "x"]} gives "map[a:true b:[<nil> x]]"; texts are not quoted.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ' ';
        out += it.key() + ':' + ValueText(it.value());
      }
      return out + ']';
    }
    case Value::value_t::array: {
      std::string out = "[";
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ' ';
        out += ValueText(*it);
      }
      return out + ']';
    }
    default:  // binary and discarded values, which never enter a store
      return "<nil>";
  }
}

// src must be a map or null, since it.key() throws on a list. Merging {"a": {"y": 3}} into {"a":
// {"x": 1, "y": 2}} gives {"a": {"x": 1, "y": 3}}.
void DeepMerge(Value& dst, const Value& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto existing = dst.find(it.key());
    if (existing != dst.end() && existing->is_object() && it->is_object()) {
      DeepMerge(*existing, *it);
    } else {
      // Lists are replaced whole, and a null in src overwrites too.
      dst[it.key()] = *it;
    }
  }
}

}  // namespace corvane::config
