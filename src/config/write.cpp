/*
 * Changes the configuration tree and writes it out. Set is the way in, also for LoadOSEnv, and
 * edits data_ under the exclusive lock_. On the way out, DumpTo, WriteTo, ToJSON and the save
 * methods all get their text from dump, which picks the encoder by format name.
 */
#include <cstdlib>

#include "config/config.h"
#include "config/key.h"
#include "formatter/util/text.h"
#include "system/file/atomic.h"

namespace corvane::config {

using formatter::util::AsciiUpper;
using formatter::util::ParseInt64;
using formatter::util::Parsed;

// With path false, or without a separator in the key, the value replaces the top-level entry.
// Otherwise the first step names that entry, and its present type decides how the remaining steps
// are applied.
corvane::Error Config::Set(std::string_view key, Value value, bool path) {
  if (opts_.Readonly) return corvane::Error("the config instance in 'readonly' mode");
  std::unique_lock guard(lock_);
  std::string normal = formatKey(key);
  if (normal.empty()) return corvane::Error("the config key is cannot be empty");
  if (!path || normal.find(kPathSeparator) == std::string::npos) {
    data_[normal] = std::move(value);
    return {};
  }
  std::vector<std::string> steps = splitKey(normal);
  std::string top = std::move(steps.front());
  steps.erase(steps.begin());
  auto entry = data_.find(top);
  if (entry == data_.end()) {
    data_[top] = buildValueByPath(steps, std::move(value));
  } else if (entry->is_object()) {
    // Merging keeps the neighbours: setting steps a, b in {"a": {"c": 1}} leaves c in place.
    DeepMerge(*entry, buildValueByPath(steps, std::move(value)));
  } else if (entry->is_array()) {
    Parsed<int64_t> position = ParseInt64(steps.front());
    // The list must be the last container on the path, so exactly one numeric step may remain.
    if (steps.size() != 1 || position.err) {
      return corvane::Error("max allow 1 level for setting array value, current key: " + normal);
    }
    if (position.value >= 0 && static_cast<uint64_t>(position.value) < entry->size()) {
      (*entry)[static_cast<std::size_t>(position.value)] = std::move(value);
    }
  } else {
    // A path cannot pass through a plain value; the whole key becomes a top-level name.
    data_[normal] = std::move(value);
  }
  return {};
}

void Config::LoadOSEnv(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const char* value = std::getenv(AsciiUpper(key).c_str());
    // The key "home" reads the variable HOME but is stored under "home"; an unset variable stores
    // an empty text.
    Set(key, value ? value : "");
  }
}

Result<std::string> Config::dump(std::string_view format) const {
  std::string name = driverName(format);
  auto encoder = encoders_.find(name);
  if (encoder == encoders_.end()) {
    return corvane::Error("no exists or no register encoder for the format: " + name);
  }
  // An empty store gives empty text without the final line feed, but only after the format was
  // found valid.
  if (IsEmpty()) return std::string();
  Result<std::string> text = encoder->second(data_);
  if (!text.Ok()) return text.Error();
  return std::move(text).Value() + "\n";
}

std::pair<std::size_t, corvane::Error> Config::DumpTo(std::ostream& out, std::string_view format) const {
  Result<std::string> text = dump(format);
  if (!text.Ok()) return {0, text.Error()};
  // Nothing to write counts as success with zero bytes.
  if (text.Value().empty()) return {0, {}};
  if (!out.write(text.Value().data(), static_cast<std::streamsize>(text.Value().size()))) {
    return {0, corvane::Error("write: the output stream failed")};
  }
  return {text.Value().size(), {}};
}

std::pair<std::size_t, corvane::Error> Config::WriteTo(std::ostream& out) const {
  return DumpTo(out, opts_.DumpFormat);
}

// An encoding error is not reported; it looks the same as an empty store.
std::string Config::ToJSON() const {
  Result<std::string> text = dump("json");
  return text.Ok() ? std::move(text).Value() : std::string();
}

corvane::Error Config::Save(const std::string& path) const { return saveAs(path, opts_.DumpFormat); }

corvane::Error Config::SaveTo(const std::string& path, std::string_view format) const { return saveAs(path, format); }

corvane::Error Config::saveAs(const std::string& path, std::string_view format) const {
  // Encode before touching the file, so that a failed encoding leaves it as it was.
  Result<std::string> text = dump(format);
  if (!text.Ok()) return text.Error();
  return system::file::WriteAtomic(path, text.Value(), 0644);
}

}  // namespace corvane::config
