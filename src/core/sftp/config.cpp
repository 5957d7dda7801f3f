#include "core/sftp/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "config/config.h"
#include "formatter/util/format.h"
#include "logging/logger.h"
#include "sftp/protocol.h"
#include "system/file/atomic.h"

namespace corvane::core::sftp {
namespace {

using Value = config::Value;

// The settings SaveConfig may change, in the order it sets them.
constexpr const char* kSettingKeys[] = {"time_format",    "read_only",      "debug",         "host",
                                        "port",           "key_path",       "max_auth_tries", "max_auth_error",
                                        "max_lock_time", "users"};

std::string FilePath(std::string_view directory, std::string_view name) {
  return std::string(directory) + "/" + std::string(name) + ".json";
}

// A key as case-insensitive matching sees it: simple Unicode case folding, under which only
// ASCII letters, "ſ" (s) and the Kelvin sign (k) can meet the ASCII field names.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      ++i;
    } else if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Each Take sets the field when the value's kind fits it and otherwise leaves the field as
// it was; null leaves every field as it is.
void Take(const Value& v, std::string& field) {
  if (v.is_string()) field = v.get<std::string>();
}

void Take(const Value& v, bool& field) {
  if (v.is_boolean()) field = v.get<bool>();
}

void Take(const Value& v, int64_t& field) {
  if (!v.is_number()) return;
  double d = v.get<double>();
  // Whole numbers within 64 bits only.
  if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) field = static_cast<int64_t>(d);
}

// A list of texts replaces the field, null empties it; an element that is not a text keeps its
// place as an empty text.
void Take(const Value& v, std::vector<std::string>& field) {
  if (!v.is_array() && !v.is_null()) return;
  std::vector<std::string> texts;
  for (const Value& element : v) texts.push_back(element.is_string() ? element.get<std::string>() : "");
  field = std::move(texts);
}

template <class Record>
struct Field {
  const char* key;
  std::function<void(const Value&, Record&)> take;
};

// Takes each key of object into the field it names: the exactly named field, else the one
// whose key folds to the same text. Keys come in ascending byte order, so of two keys that
// name one field the later wins.
template <class Record>
void Decode(const Value& object, const std::vector<Field<Record>>& fields, Record& record) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto match = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return it.key() == f.key; });
    if (match == fields.end()) {
      std::string folded = FoldKey(it.key());
      match = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return folded == f.key; });
    }
    if (match != fields.end()) match->take(it.value(), record);
  }
}

const std::vector<Field<Users>> kUserFields = {
    {"name", [](const Value& v, Users& u) { Take(v, u.Name); }},
    {"pass", [](const Value& v, Users& u) { Take(v, u.Pass); }},
    {"root", [](const Value& v, Users& u) { Take(v, u.Root); }},
    {"uid", [](const Value& v, Users& u) { Take(v, u.Uid); }},
    {"gid", [](const Value& v, Users& u) { Take(v, u.Gid); }},
    {"enabled", [](const Value& v, Users& u) { Take(v, u.Enabled); }},
    {"remark", [](const Value& v, Users& u) { Take(v, u.Remark); }},
    {"keys", [](const Value& v, Users& u) { Take(v, u.Keys); }},
};

// A list of texts; an element of another kind, or a value that is no list, becomes its JSON
// text (see Config::ProxyFrom). Null leaves the list empty.
void TakeTexts(const Value& v, std::vector<std::string>& field) {
  field.clear();
  if (v.is_null()) return;
  if (!v.is_array()) {
    field.push_back(v.dump());
    return;
  }
  for (const Value& element : v) field.push_back(element.is_string() ? element.get<std::string>() : element.dump());
}

// A text; a value of another kind becomes its JSON text (see Config::MetricsListen). Null
// leaves it empty.
void TakeAddress(const Value& v, std::string& field) {
  field = v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
}

// An optional whole number from min to max; null leaves it absent (0), anything else is -1 (see
// Config::LockoutIpv6Prefix).
void TakeOptional(const Value& v, int64_t& field, int64_t min, int64_t max) {
  int64_t n = -1;
  Take(v, n);
  field = v.is_null() ? 0 : n >= min && n <= max ? n : -1;
}

// A list replaces the accounts, null removes them. An element that is not an object stays an
// empty account, which can never log in.
void TakeUsers(const Value& v, Config& c) {
  if (!v.is_array() && !v.is_null()) return;
  std::vector<Users> users;
  for (const Value& element : v) {
    Users& user = users.emplace_back();
    if (element.is_object()) Decode(element, kUserFields, user);
  }
  c.Users = std::move(users);
}

const std::vector<Field<Config>> kConfigFields = {
    {"time_format", [](const Value& v, Config& c) { Take(v, c.TimeFormat); }},
    {"read_only", [](const Value& v, Config& c) { Take(v, c.ReadOnly); }},
    {"debug", [](const Value& v, Config& c) { Take(v, c.Debug); }},
    {"host", [](const Value& v, Config& c) { Take(v, c.Host); }},
    {"port", [](const Value& v, Config& c) { Take(v, c.Port); }},
    {"key_path", [](const Value& v, Config& c) { Take(v, c.KeyPath); }},
    {"max_auth_tries", [](const Value& v, Config& c) { Take(v, c.MaxAuthTries); }},
    {"max_auth_error", [](const Value& v, Config& c) { Take(v, c.MaxAuthError); }},
    {"max_lock_time", [](const Value& v, Config& c) { Take(v, c.MaxLockTime); }},
    {"users", TakeUsers},
    {"login_grace_time", [](const Value& v, Config& c) { Take(v, c.LoginGraceTime); }},
    {"max_unauthenticated", [](const Value& v, Config& c) { Take(v, c.MaxUnauthenticated); }},
    {"max_unauthenticated_per_host", [](const Value& v, Config& c) { Take(v, c.MaxUnauthenticatedPerHost); }},
    {"max_sessions", [](const Value& v, Config& c) { Take(v, c.MaxSessions); }},
    {"proxy_from", [](const Value& v, Config& c) { TakeTexts(v, c.ProxyFrom); }},
    {"transfer_log", [](const Value& v, Config& c) { Take(v, c.TransferLog); }},
    {"metrics_listen", [](const Value& v, Config& c) { TakeAddress(v, c.MetricsListen); }},
    {"lockout_ipv6_prefix", [](const Value& v, Config& c) { TakeOptional(v, c.LockoutIpv6Prefix, 1, 128); }},
    {"lockout_forget_after", [](const Value& v, Config& c) { TakeOptional(v, c.LockoutForgetAfter, 1, INT64_MAX); }},
    {"max_read_length",
     [](const Value& v, Config& c) {
       c.MaxReadLength = 0;  // unless a whole number
       Take(v, c.MaxReadLength);
     }},
    {"shutdown_grace_time", [](const Value& v, Config& c) { TakeOptional(v, c.ShutdownGraceTime, 0, INT32_MAX); }},
};

// The lock file of the configuration file at path: beside the file its symbolic links lead
// to, so that every way of naming the file shares it.
Result<std::string> LockPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Error::FromErrno(errno, "open", path);
  return std::string(real.get()) + ".lock";
}

}  // namespace

void to_json(nlohmann::json& j, const Users& user) {
  j = {{"name", user.Name},       {"pass", user.Pass},     {"root", user.Root},    {"uid", user.Uid},
       {"gid", user.Gid},         {"enabled", user.Enabled}, {"remark", user.Remark}};
  if (!user.Keys.empty()) j["keys"] = user.Keys;
}

void to_json(nlohmann::json& j, const Config& config) {
  j = {{"time_format", config.TimeFormat},
       {"read_only", config.ReadOnly},
       {"debug", config.Debug},
       {"host", config.Host},
       {"port", config.Port},
       {"key_path", config.KeyPath},
       {"max_auth_tries", config.MaxAuthTries},
       {"max_auth_error", config.MaxAuthError},
       {"max_lock_time", config.MaxLockTime},
       {"users", config.Users}};
}

Error CheckSettings(const Config& config) {
  if (config.LockoutIpv6Prefix < 0) return Error("lockout_ipv6_prefix: not a whole number from 1 to 128");
  if (config.LockoutForgetAfter < 0) return Error("lockout_forget_after: not a whole number of minutes from 1 on");
  if (config.MaxReadLength < corvane::sftp::kMaxReadLength || config.MaxReadLength > corvane::sftp::kMaxReadLengthCeiling) {
    return Error(formatter::util::Sprintf("max_read_length must be a whole number from %d to %d",
                                          corvane::sftp::kMaxReadLength, corvane::sftp::kMaxReadLengthCeiling));
  }
  if (config.ShutdownGraceTime < 0) return Error("shutdown_grace_time: not a whole number of seconds from 0 on");
  return Error();
}

Result<Config> ReadConfig(std::string_view directory, std::string_view name, bool* usersNotList) {
  config::Config store{std::string(name)};
  if (Error err = store.LoadFiles({FilePath(directory, name)})) return err;
  Config result;
  Decode(store.Data(), kConfigFields, result);
  if (usersNotList != nullptr) {
    // As Decode matches keys: of those that name "users", the last one counts.
    *usersNotList = false;
    for (auto it = store.Data().begin(); it != store.Data().end(); ++it) {
      if (FoldKey(it.key()) == "users") *usersNotList = !it.value().is_array() && !it.value().is_null();
    }
  }
  return result;
}

Config LoadConfig(std::string_view directory, std::string_view name) {
  Result<Config> read = ReadConfig(directory, name);
  if (read.ok()) return std::move(read).value();
  Config defaults;
  std::string path = FilePath(directory, name);
  if (read.error().Code() == ENOENT) {
    config::Config store{std::string(name)};
    if (!store.LoadData({Value(defaults)})) {
      system::file::WriteAtomic(path, store.ToJSON(), 0600, system::file::Existing::kKeep);
    }
    return defaults;
  }
  // The operator's settings are ignored; say why, and keep the file for them to mend.
  logging::Default().Errorf("configuration file %s cannot be used, running with the defaults: %s", path,
                            read.error().Message());
  return defaults;
}

ConfigEdit::ConfigEdit(system::file::FileLock lock, std::string path, std::string_view name)
    : lock_(std::move(lock)), path_(std::move(path)), store_(std::make_unique<config::Config>(std::string(name))) {}
ConfigEdit::ConfigEdit(ConfigEdit&&) noexcept = default;
ConfigEdit& ConfigEdit::operator=(ConfigEdit&&) noexcept = default;
ConfigEdit::~ConfigEdit() = default;

Result<ConfigEdit> ConfigEdit::Begin(std::string_view directory, std::string_view name) {
  std::string path = FilePath(directory, name);
  Result<std::string> lockPath = LockPath(path);
  if (!lockPath.ok()) return lockPath.error();
  Result<system::file::FileLock> lock = system::file::FileLock::Acquire(lockPath.value(), 0600);
  if (!lock.ok()) return lock.error();
  ConfigEdit edit(std::move(lock).value(), path, name);
  if (Error err = edit.store_->LoadFiles({path})) return err;
  Decode(edit.store_->Data(), kConfigFields, edit.record_);
  return edit;
}

Error ConfigEdit::Save(const nlohmann::json& values) {
  for (const char* key : kSettingKeys) {
    auto value = values.find(key);
    if (value != values.end() && !value->is_null()) store_->Set(key, *value);
  }
  return store_->Save(path_);
}

Error SaveConfig(std::string_view directory, std::string_view name, const nlohmann::json& values) {
  Result<ConfigEdit> edit = ConfigEdit::Begin(directory, name);
  if (!edit.ok()) return edit.error();
  return edit.value().Save(values);
}

}  // namespace corvane::core::sftp
