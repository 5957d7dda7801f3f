#include "core/sftp/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <type_traits>

#include "config/config.h"
#include "core/actions/settings.h"
#include "core/net/address_list.h"
#include "core/sftp/account_rules.h"
#include "core/sftp/password.h"
#include "formatter/util/format.h"
#include "logging/logger.h"
#include "sftp/protocol.h"
#include "system/file/atomic.h"

namespace corvane::core::sftp {
namespace {

using Value = config::Value;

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

// A whole number within 64 bits (the file's numbers may reach us as floating point).
std::optional<int64_t> WholeNumber(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
  return std::nullopt;
}

void Take(const Value& v, int64_t& field) {
  if (std::optional<int64_t> n = WholeNumber(v)) field = *n;
}

// A list of texts replaces the field, null empties it; an element that is not a text keeps its
// place as an empty text.
void Take(const Value& v, std::vector<std::string>& field) {
  if (!v.is_array() && !v.is_null()) return;
  std::vector<std::string> texts;
  for (const Value& element : v) texts.push_back(element.is_string() ? element.get<std::string>() : "");
  field = std::move(texts);
}

// An account's optional key: null leaves it absent; a value of another kind than the field's
// leaves it absent too and notes why in malformed, so that the configuration is refused rather
// than read as something the operator did not write.
template <class T>
void TakeOptionalKey(const Value& v, std::optional<T>& field, std::string& malformed, std::string_view why) {
  field.reset();
  if (v.is_null()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    field = WholeNumber(v);
  } else {
    try {
      field = v.get<T>();
    } catch (const nlohmann::json::exception&) {
    }
  }
  if (!field && malformed.empty()) malformed = why;
}

template <class Record>
struct Field {
  const char* key;
  std::function<void(const Value&, Record&)> take;
};

// Takes each key of object into the field it names: the exactly named field, else the one
// whose key folds to the same text. Keys come in ascending byte order, so of two keys that
// name one field the later wins.
template <class Record, class Fields>
void Decode(const Value& object, const Fields& fields, Record& record) {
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
    {"permissions", [](const Value& v, Users& u) { TakeOptionalKey(v, u.Permissions, u.Malformed, "permissions: not an object of folders to lists of words"); }},
    {"quota_bytes", [](const Value& v, Users& u) { TakeOptionalKey(v, u.QuotaBytes, u.Malformed, "quota_bytes: not a whole number"); }},
    {"quota_files", [](const Value& v, Users& u) { TakeOptionalKey(v, u.QuotaFiles, u.Malformed, "quota_files: not a whole number"); }},
    {"expires", [](const Value& v, Users& u) { TakeOptionalKey(v, u.Expires, u.Malformed, "expires: not a text"); }},
    {"allow_from", [](const Value& v, Users& u) { TakeOptionalKey(v, u.AllowFrom, u.Malformed, "allow_from: not a list of texts"); }},
    {"atomic_uploads", [](const Value& v, Users& u) { TakeOptionalKey(v, u.AtomicUploads, u.Malformed, "atomic_uploads: not true or false"); }},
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

// The kind of password digest: null leaves the default, a value that is no text becomes its
// JSON text (see Config::PasswordHash).
void TakeDigestKind(const Value& v, std::string& field) {
  field = v.is_null() ? Config{}.PasswordHash : v.is_string() ? v.get<std::string>() : v.dump();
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
void TakeUsers(const Value& v, std::vector<Users>& field) {
  if (!v.is_array() && !v.is_null()) return;
  std::vector<Users> users;
  for (const Value& element : v) {
    Users& user = users.emplace_back();
    if (element.is_object()) Decode(element, kUserFields, user);
  }
  field = std::move(users);
}

// Whether a setting is in the file the server writes.
enum class Written : uint8_t {
  kWritten,   // always, and SaveConfig may change it
  kOptional,  // read when present, never written: the default file stays as it is
};

// Whether a reload takes a setting.
enum class Bound : uint8_t {
  kReload,   // a reload takes the file's value
  kAtStart,  // bound at the server's start (the socket, the host key, the pre-login bounds)
};

// One setting: its key, how it is read into its member, where it is written, when it is taken.
struct Setting {
  const char* key;
  std::function<void(const Value&, Config&)> take;
  std::function<void(nlohmann::json&, const Config&)> write;  // sets the file's value
  // True when next differs from running; then next takes running's value.
  std::function<bool(const Config& running, Config& next)> keep;
  Written written;
  Bound bound;
};

template <class T>
Setting Row(const char* key, T Config::*member, Written written, Bound bound,
            void (*take)(const Value&, T&) = &Take) {
  return {key,
          [member, take](const Value& v, Config& c) { take(v, c.*member); },
          [key, member](nlohmann::json& j, const Config& c) { j[key] = c.*member; },
          [member](const Config& running, Config& next) {
            if (next.*member == running.*member) return false;
            next.*member = running.*member;
            return true;
          },
          written,
          bound};
}

using enum Written;
using enum Bound;

// Every setting. The written ones are in the order SaveConfig sets them; those bound at start
// in the order a reload reports their changes.
const std::vector<Setting> kSettings = {
    Row("time_format", &Config::TimeFormat, kWritten, kReload),
    Row("read_only", &Config::ReadOnly, kWritten, kReload),
    Row("debug", &Config::Debug, kWritten, kReload),
    Row("host", &Config::Host, kWritten, kAtStart),
    Row("port", &Config::Port, kWritten, kAtStart),
    Row("key_path", &Config::KeyPath, kWritten, kAtStart),
    Row("max_auth_tries", &Config::MaxAuthTries, kWritten, kReload),
    Row("max_auth_error", &Config::MaxAuthError, kWritten, kReload),
    Row("max_lock_time", &Config::MaxLockTime, kWritten, kReload),
    Row("users", &Config::Users, kWritten, kReload, &TakeUsers),
    Row("metrics_listen", &Config::MetricsListen, kOptional, kAtStart, &TakeAddress),
    Row("login_grace_time", &Config::LoginGraceTime, kOptional, kReload),
    Row("max_unauthenticated", &Config::MaxUnauthenticated, kOptional, kAtStart),
    Row("max_unauthenticated_per_host", &Config::MaxUnauthenticatedPerHost, kOptional, kAtStart),
    Row("max_sessions", &Config::MaxSessions, kOptional, kReload),
    Row("proxy_from", &Config::ProxyFrom, kOptional, kReload, &TakeTexts),
    Row("transfer_log", &Config::TransferLog, kOptional, kReload),
    Row("lockout_ipv6_prefix", &Config::LockoutIpv6Prefix, kOptional, kReload,
        +[](const Value& v, int64_t& field) { TakeOptional(v, field, 1, 128); }),
    Row("lockout_forget_after", &Config::LockoutForgetAfter, kOptional, kReload,
        +[](const Value& v, int64_t& field) { TakeOptional(v, field, 1, INT64_MAX); }),
    Row("max_read_length", &Config::MaxReadLength, kOptional, kReload, +[](const Value& v, int64_t& field) {
      field = 0;  // unless a whole number
      Take(v, field);
    }),
    Row("shutdown_grace_time", &Config::ShutdownGraceTime, kOptional, kReload,
        +[](const Value& v, int64_t& field) { TakeOptional(v, field, 0, INT32_MAX); }),
    Row("password_hash", &Config::PasswordHash, kOptional, kReload, &TakeDigestKind),
    Row("atomic_uploads", &Config::AtomicUploads, kOptional, kReload, +[](const Value& v, int64_t& field) {
      field = v.is_null() ? 0 : v.is_boolean() ? v.get<bool>() : -1;
    }),
    Row("actions", &Config::Actions, kOptional, kReload, +[](const Value& v, nlohmann::json& field) { field = v; }),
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
  if (user.Permissions) j["permissions"] = *user.Permissions;
  if (user.QuotaBytes) j["quota_bytes"] = *user.QuotaBytes;
  if (user.QuotaFiles) j["quota_files"] = *user.QuotaFiles;
  if (user.Expires) j["expires"] = *user.Expires;
  if (user.AllowFrom) j["allow_from"] = *user.AllowFrom;
  if (user.AtomicUploads) j["atomic_uploads"] = *user.AtomicUploads;
}

void to_json(nlohmann::json& j, const Config& config) {
  j = nlohmann::json::object();
  for (const Setting& setting : kSettings) {
    if (setting.written == kWritten) setting.write(j, config);
  }
}

void KeepBoundAtStart(const Config& running, Config& next, const std::function<void(std::string_view key)>& changed) {
  for (const Setting& setting : kSettings) {
    if (setting.bound == kAtStart && setting.keep(running, next)) changed(setting.key);
  }
}

Error CheckSettings(const Config& config) {
  if (Result<net::AddressList> trusted = net::AddressList::Parse(config.ProxyFrom); !trusted.Ok()) {
    return Error::Wrap(trusted.Error(), "proxy_from");
  }
  if (config.LockoutIpv6Prefix < 0) return Error("lockout_ipv6_prefix: not a whole number from 1 to 128");
  if (config.LockoutForgetAfter < 0) return Error("lockout_forget_after: not a whole number of minutes from 1 on");
  if (config.MaxReadLength < corvane::sftp::kMaxReadLength || config.MaxReadLength > corvane::sftp::kMaxReadLengthCeiling) {
    return Error(formatter::util::Sprintf("max_read_length must be a whole number from %d to %d",
                                          corvane::sftp::kMaxReadLength, corvane::sftp::kMaxReadLengthCeiling));
  }
  if (config.ShutdownGraceTime < 0) return Error("shutdown_grace_time: not a whole number of seconds from 0 on");
  if (Result<DigestKind> kind = DigestKindOf(config.PasswordHash); !kind.Ok()) return kind.Error();
  if (config.AtomicUploads < 0) return Error("atomic_uploads: not true or false");
  if (Result<actions::ActionList> list = actions::ParseActions(config.Actions); !list.Ok()) {
    return Error::Wrap(list.Error(), "actions");
  }
  for (const Users& account : config.Users) {
    Result<AccountRules> rules = RulesOf(account, config.AtomicUploads > 0);
    if (!rules.Ok()) return Error(formatter::util::Sprintf("users: account %q: %s", account.Name, rules.Error()));
  }
  if (Error err = CheckRulesDistinct(config.Users)) return Error::Wrap(err, "users");
  return Error();
}

Result<Config> ReadConfig(std::string_view directory, std::string_view name, bool* usersNotList) {
  config::Config store{std::string(name)};
  if (Error err = store.LoadFiles({FilePath(directory, name)})) return err;
  Config result;
  Decode(store.Data(), kSettings, result);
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
  if (read.Ok()) return std::move(read).Value();
  Config defaults;
  std::string path = FilePath(directory, name);
  if (read.Error().Code() == ENOENT) {
    config::Config store{std::string(name)};
    if (!store.LoadData({Value(defaults)})) {
      system::file::WriteAtomic(path, store.ToJSON(), 0600, system::file::Existing::kKeep);
    }
    return defaults;
  }
  // The operator's settings are ignored; say why, and keep the file for them to mend.
  logging::Default().Errorf("configuration file %s cannot be used, running with the defaults: %s", path,
                            read.Error().Message());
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
  if (!lockPath.Ok()) return lockPath.Error();
  Result<system::file::FileLock> lock = system::file::FileLock::Acquire(lockPath.Value(), 0600);
  if (!lock.Ok()) return lock.Error();
  ConfigEdit edit(std::move(lock).Value(), path, name);
  if (Error err = edit.store_->LoadFiles({path})) return err;
  Decode(edit.store_->Data(), kSettings, edit.record_);
  return edit;
}

Error ConfigEdit::Save(const nlohmann::json& values) {
  for (const Setting& setting : kSettings) {
    if (setting.written != kWritten) continue;
    auto value = values.find(setting.key);
    if (value != values.end() && !value->is_null()) store_->Set(setting.key, *value);
  }
  return store_->Save(path_);
}

Error SaveConfig(std::string_view directory, std::string_view name, const nlohmann::json& values) {
  Result<ConfigEdit> edit = ConfigEdit::Begin(directory, name);
  if (!edit.Ok()) return edit.Error();
  return edit.Value().Save(values);
}

}  // namespace corvane::core::sftp
