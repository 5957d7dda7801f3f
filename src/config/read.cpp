/*
 * Answers reads of the configuration tree in data_. GetValue normalises the key and copies the
 * value out under a shared lock_; getString turns that value into text, and String, Int, Uint,
 * Float and Bool work from the text. The list and map readers take the value from GetValue and
 * convert it element by element. With EnableCache set, texts, string lists and string maps are
 * also kept in caches guarded by stateMu_. Conversion problems go to record, while the caller
 * still gets a plain value or an empty optional.
 */
#include <cstdlib>

#include "config/config.h"
#include "config/key.h"
#include "formatter/util/text.h"
#include "formatter/util/format.h"

namespace corvane::config {

using formatter::util::TrimSpace;
using formatter::util::AsciiLower;
using formatter::util::ParseInt64;
using formatter::util::ParseFloat64;
using formatter::util::Parsed;
namespace {

const Error errInvalidKey("invalid config key string");

// A placeholder is "${" and "}" around one or more of: ASCII letters, digits, "_", "-", "|"
// and blanks.
bool IsPlaceholderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '|' || c == ' ';
}

// text with each ${NAME} replaced by the variable's value, and each ${NAME|fallback} by the
// value or, when it is unset or empty, the fallback. A ${NAME} whose variable is unset or
// empty stays as it is.
std::string parseEnvValue(std::string_view text) {
  std::string out;
  // Everything before done is already in out; the literal text between done and the next match is
  // copied together with that match.
  std::size_t done = 0;
  // The search runs over text and not over out, so a "${" inside a substituted value is not
  // expanded again.
  for (std::size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", open + 1)) {
    std::size_t end = open + 2;
    while (end < text.size() && IsPlaceholderChar(text[end])) ++end;
    // "${}", an unclosed "${" and a name with another character, such as "${a.b}", stay literal;
    // the search resumes one character later.
    if (end == open + 2 || end >= text.size() || text[end] != '}') continue;
    std::string_view match = text.substr(open, end + 1 - open);
    // Cuts "${" and "}" off: "${PORT|8080}" has 12 characters, and the 9 from offset 2 are
    // "PORT|8080".
    std::string_view inner = match.substr(2, match.size() - 3);
    std::string name(inner);
    // Starting with the whole match as the fallback is what leaves a placeholder without "|"
    // unchanged.
    std::string_view fallback = match;
    // Only the first bar splits, so "${A|b|c}" has the name "A" and the fallback "b|c".
    if (std::size_t bar = inner.find('|'); bar != std::string_view::npos) {
      name = TrimSpace(inner.substr(0, bar));
      fallback = TrimSpace(inner.substr(bar + 1));
    }
    const char* value = std::getenv(name.c_str());
    out.append(text.substr(done, open - done)).append(value && *value ? std::string_view(value) : fallback);
    done = end + 1;
    open = end;
  }
  return out.append(text.substr(done));
}

}  // namespace

std::optional<Value> Config::GetValue(std::string_view key, bool path) {
  std::string normal = formatKey(key);
  if (normal.empty()) {
    record(errInvalidKey);
    return std::nullopt;
  }
  // Held until the result has been copied, because findValue walks data_ through pointers.
  std::shared_lock guard(lock_);
  return findValue(normal, path);
}

// The caller must hold lock_. The whole key is tried as a top-level name first, and only then as a
// path, so a top-level name that contains the separator hides the path of the same spelling.
std::optional<Value> Config::findValue(std::string_view normal, bool path) {
  if (auto whole = data_.find(normal); whole != data_.end()) return *whole;
  if (!path || normal.find(kPathSeparator) == std::string_view::npos) return std::nullopt;
  std::vector<std::string> steps = splitKey(normal);
  auto top = data_.find(steps.front());
  if (top == data_.end()) return std::nullopt;
  const Value* current = &*top;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (current->is_object()) {
      auto next = current->find(steps[i]);
      if (next == current->end()) return std::nullopt;
      current = &*next;
    } else if (current->is_array()) {
      // Inside a list the step must be a number: in a list of three, "0" to "2" select an element.
      Parsed<int64_t> position = ParseInt64(steps[i]);
      if (position.err) {
        record(position.err);
        return std::nullopt;
      }
      if (position.value < 0 || static_cast<uint64_t>(position.value) >= current->size()) {
        record({});
        return std::nullopt;
      }
      current = &(*current)[static_cast<std::size_t>(position.value)];
    } else {
      // Steps are left over, but a plain value has nothing below it.
      record(corvane::Error(formatter::util::Sprintf("cannot get value of the key '%s'", normal)));
      return std::nullopt;
    }
  }
  return *current;
}

// A missing key and a stored null both come back as null; GetValue tells them apart.
Value Config::Get(std::string_view key, bool path) { return GetValue(key, path).value_or(Value()); }

// Nothing is recorded here: an empty key or a missing map entry just gives false.
bool Config::Exists(std::string_view key, bool path) const {
  std::string normal = formatKey(key);
  if (normal.empty()) return false;
  if (data_.contains(normal)) return true;
  if (!path || normal.find(kPathSeparator) == std::string::npos) return false;
  std::vector<std::string> steps = splitKey(normal);
  auto top = data_.find(steps.front());
  if (top == data_.end()) return false;
  const Value* current = &*top;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (current->is_object()) {
      auto next = current->find(steps[i]);
      if (next == current->end()) return false;
      current = &*next;
    } else if (current->is_array()) {
      // Only checks the position; the walk stays on the list.
      Parsed<int64_t> position = ParseInt64(steps[i]);
      if (position.err || position.value > static_cast<int64_t>(current->size())) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Returns the cached result for key, or runs compute and stores what it gives. An empty result is
// not stored, so a missing key is looked up afresh on every call. The cache is indexed by the key
// as the caller spelled it, before formatKey.
template <class T, class Compute>
std::optional<T> Config::remembered(std::map<std::string, T, std::less<>>& cache, std::string_view key,
                                    Compute compute) {
  if (opts_.EnableCache) {
    std::lock_guard guard(stateMu_);
    if (auto cached = cache.find(key); cached != cache.end()) return cached->second;
  }
  // stateMu_ is not held while compute runs, as compute takes lock_ through GetValue. Two threads
  // may therefore compute the same entry, and the later one overwrites it.
  std::optional<T> result = compute();
  if (result && opts_.EnableCache) {
    std::lock_guard guard(stateMu_);
    cache.insert_or_assign(std::string(key), *result);
  }
  return result;
}

std::optional<std::string> Config::getString(std::string_view key) {
  return remembered(strCache_, key, [&]() -> std::optional<std::string> {
    std::optional<Value> value = GetValue(key);
    if (!value) return std::nullopt;
    std::string text = ValueText(*value);
    // Only a stored text is expanded; placeholders within a list or map stay in its text form. The
    // expansion happens before caching, so a cached entry keeps the variable's value from that
    // first read.
    if (opts_.ParseEnv && value->is_string()) text = parseEnvValue(text);
    return text;
  });
}

// def stands in only for a missing value; a stored empty text is returned as it is.
std::string Config::String(std::string_view key, std::string_view def) {
  std::optional<std::string> text = getString(key);
  return text ? std::move(*text) : std::string(def);
}

// Empty only when there is no value. Text that does not parse is recorded and number.value is
// still returned, so the caller's default is not used then.
std::optional<int64_t> Config::tryInt64(std::string_view key) {
  std::optional<std::string> text = getString(key);
  if (!text) return std::nullopt;
  Parsed<int64_t> number = ParseInt64(*text);
  if (number.err) record(number.err);
  return number.value;
}

int64_t Config::Int(std::string_view key, int64_t def) { return tryInt64(key).value_or(def); }

uint64_t Config::Uint(std::string_view key, uint64_t def) {
  std::optional<int64_t> number = tryInt64(key);
  return number ? static_cast<uint64_t>(*number) : def;
}

// As with the integers, def covers a missing value and not one that fails to parse.
double Config::Float(std::string_view key, double def) {
  std::optional<std::string> text = getString(key);
  if (!text) return def;
  Parsed<double> number = ParseFloat64(*text);
  if (number.err) record(number.err);
  return number.value;
}

// Case does not matter, so "YES" is true. Any text outside the two lists is recorded and gives
// false, even when def is true.
bool Config::Bool(std::string_view key, bool def) {
  std::optional<std::string> text = getString(key);
  if (!text) return def;
  std::string lower = AsciiLower(*text);
  if (lower.empty() || lower == "0" || lower == "no" || lower == "false") return false;
  if (lower == "1" || lower == "yes" || lower == "true") return true;
  record(corvane::Error(formatter::util::Sprintf("the value '%s' cannot be convert to bool", lower)));
  return false;
}

// Empty optional when the key is missing or holds something other than a list.
std::optional<std::vector<int64_t>> Config::Ints(std::string_view key) {
  std::optional<Value> value = GetValue(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    record(corvane::Error(formatter::util::Sprintf("value cannot be convert to []int, key is '%s'", key)));
    return std::nullopt;
  }
  std::vector<int64_t> out;
  for (const Value& element : *value) {
    Parsed<int64_t> number = ParseInt64(ValueText(element));
    if (number.err) {
      record(number.err);
      // One bad element drops those already converted; the caller gets an empty list, not an empty
      // optional.
      return std::vector<int64_t>();
    }
    out.push_back(number.value);
  }
  return out;
}

// Follows the rules of Ints for a map: a wrong type gives an empty optional, a bad entry an empty
// map.
std::optional<std::map<std::string, int64_t>> Config::IntMap(std::string_view key) {
  std::optional<Value> value = GetValue(key);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    record(corvane::Error(formatter::util::Sprintf("value cannot be convert to map[string]int, key is '%s'", key)));
    return std::nullopt;
  }
  std::map<std::string, int64_t> out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    Parsed<int64_t> number = ParseInt64(ValueText(it.value()));
    if (number.err) {
      record(number.err);
      return std::map<std::string, int64_t>();
    }
    out[it.key()] = number.value;
  }
  return out;
}

// Elements of every type are accepted through ValueText: ["a", true, null] becomes "a", "true",
// "<nil>". Placeholders are not expanded here.
std::optional<std::vector<std::string>> Config::Strings(std::string_view key) {
  return remembered(sArrCache_, key, [&]() -> std::optional<std::vector<std::string>> {
    std::optional<Value> value = GetValue(key);
    if (!value) return std::nullopt;
    if (!value->is_array()) {
      record(corvane::Error(formatter::util::Sprintf("value cannot be convert to []string, key is '%s'", key)));
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const Value& element : *value) out.push_back(ValueText(element));
    return out;
  });
}

std::optional<std::map<std::string, std::string>> Config::StringMap(std::string_view key) {
  return remembered(sMapCache_, key, [&]() -> std::optional<std::map<std::string, std::string>> {
    std::optional<Value> value = GetValue(key);
    if (!value) return std::nullopt;
    if (!value->is_object()) {
      record(
          corvane::Error(formatter::util::Sprintf("value cannot be convert to map[string]string, key is '%s'", key)));
      return std::nullopt;
    }
    std::map<std::string, std::string> out;
    // A nested map or list is flattened to its text form, such as "[a b]", under its key.
    for (auto it = value->begin(); it != value->end(); ++it) out[it.key()] = ValueText(it.value());
    return out;
  });
}

// An absent value is a success holding an empty optional; errors come only from encoding or
// decoding.
Result<std::optional<Value>> Config::structureValue(std::string_view key) {
  std::optional<Value> value;
  // An empty key means the whole store; it needs its own branch because GetValue rejects such a
  // key.
  if (key.empty()) {
    std::shared_lock guard(lock_);
    value = data_;
  } else {
    value = GetValue(key);
  }
  if (!value) return std::optional<Value>();
  // The trip through JSON text gives the value the form that a parsed document would have.
  Result<std::string> text = JSONEncoder(*value);
  if (!text.Ok()) return text.Error();
  Result<Value> decoded = ParseJSON(text.Value());
  if (!decoded.Ok()) return decoded.Error();
  return std::optional<Value>(std::move(decoded).Value());
}

}  // namespace corvane::config
