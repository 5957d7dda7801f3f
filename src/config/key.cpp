/*
 * Normalizes key paths, cuts them into steps and builds nested maps from them.
 */
#include "config/key.h"

#include "formatter/util/text.h"

namespace corvane::config {

using formatter::util::TrimSpace;
using formatter::util::TrimChar;

std::string formatKey(std::string_view key) {
  // White space goes first so that outer separators are exposed: " >a>b> " gives "a>b".
  return std::string(TrimChar(TrimSpace(key), kPathSeparator));
}

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> steps;
  for (std::size_t pos = 0;;) {
    std::size_t sep = key.find(kPathSeparator, pos);
    // At the last step sep is npos, and substr limits the oversized count to the rest. An empty
    // key gives one empty step.
    steps.emplace_back(key.substr(pos, sep - pos));
    if (sep == std::string_view::npos) return steps;
    pos = sep + 1;
  }
}

Value buildValueByPath(const std::vector<std::string>& steps, Value value) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    Value wrapped = Value::object();
    wrapped[*step] = std::move(value);
    value = std::move(wrapped);
  }
  return value;
}

}  // namespace corvane::config
