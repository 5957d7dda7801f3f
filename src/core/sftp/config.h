#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "formatter/util/time_layout.h"
#include "system/file/lock.h"

namespace corvane::config {
class Config;
}

namespace corvane::core::sftp {

// One account of the configuration file.
struct Users {
  std::string Name;    // "name": the SSH user name, compared exactly
  // "pass": the password's digest, MD5 as 32 lowercase hexadecimal digits or an argon2id PHC
  // string (see password.h)
  std::string Pass;
  std::string Root;    // "root": the directory the account's file operations are confined to
  int64_t Uid = 0;     // "uid": kept only
  int64_t Gid = 0;     // "gid": kept only
  bool Enabled = false;  // "enabled": a disabled account cannot log in
  std::string Remark;  // "remark": kept only
  std::string Repass;  // never read from the file nor written to it
  // "keys": public keys in the authorized_keys form that may log in as this account. Written
  // only when there are some, so that an account without keys stays as it was.
  std::vector<std::string> Keys;
  // The optional keys below are written only when present, so that an account without them
  // stays as it was; absent, the account has every right in its root, no quota, no end date
  // and any address (see AccountRules, which reads and checks their contents).
  // "permissions": folder inside the root ("/", "/incoming") to the words allowed there.
  std::optional<std::map<std::string, std::vector<std::string>>> Permissions;
  std::optional<int64_t> QuotaBytes;  // "quota_bytes": 0 for none
  std::optional<int64_t> QuotaFiles;  // "quota_files": 0 for none
  std::optional<std::string> Expires;  // "expires": the last day the account works, YYYY-MM-DD
  std::optional<std::vector<std::string>> AllowFrom;  // "allow_from": addresses and CIDR ranges
  std::optional<bool> AtomicUploads;  // "atomic_uploads": the account's own, over the top-level one
  // Never written: why one of the optional keys is not of its kind (the configuration is then
  // refused, as a malformed setting is); empty when they all are.
  std::string Malformed;

  bool operator==(const Users&) const = default;
};

// The server's settings. A default-constructed Config holds the defaults, which are also
// what LoadConfig starts from.
struct Config {
  std::string TimeFormat{formatter::util::kDefaultTimeLayout};  // "time_format": log time stamps
  bool ReadOnly = true;                                          // "read_only": kept only
  bool Debug = true;                                             // "debug": log at debug level
  std::string Host = "0.0.0.0";                                  // "host": listening address
  int64_t Port = 2022;                                           // "port"
  std::string KeyPath = "./key/sftp_rsa";  // "key_path": host key, relative to the working path
  int64_t MaxAuthTries = -1;   // "max_auth_tries": per connection; < 0 unlimited, 0 the transport's 6
  int64_t MaxAuthError = 5;    // "max_auth_error": failed logins before a lock; <= 0 never locks
  int64_t MaxLockTime = 15;    // "max_lock_time": minutes
  std::vector<core::sftp::Users> Users;  // "users", in file order

  // Optional settings: read when present, never written, so the default file stays as it is.
  int64_t LoginGraceTime = 120;             // "login_grace_time": seconds to log in; <= 0 no limit
  int64_t MaxUnauthenticated = 256;         // "max_unauthenticated": not logged in, in all
  int64_t MaxUnauthenticatedPerHost = 20;   // "max_unauthenticated_per_host": from one address
  int64_t MaxSessions = 10;                 // "max_sessions": channels per connection; <= 0 no limit
  // "proxy_from": addresses and CIDR ranges of the load balancers whose PROXY headers are
  // believed; empty: the PROXY protocol is off. An element that is no text is kept as its JSON
  // text, which no address parses as, so that the server refuses to start rather than trust
  // less than the operator meant.
  std::vector<std::string> ProxyFrom;
  bool TransferLog = false;  // "transfer_log": one log record per finished file operation
  // "metrics_listen": the address ("127.0.0.1:9102") of the Prometheus metrics endpoint; empty:
  // no metrics are kept or served. A value that is no text is kept as its JSON text, which no
  // address parses as, so that the server refuses to start rather than silently serve none.
  std::string MetricsListen;
  // "lockout_ipv6_prefix": IPv6 clients are counted and locked by their prefix of this many bits
  // (1 to 128); 0 (absent): each address on its own.
  int64_t LockoutIpv6Prefix = 0;
  // "lockout_forget_after": minutes after its last change that a ledger holding no lock in force
  // is removed; 0 (absent): ledgers stay.
  // A value of either that is no whole number in its range is kept as -1, which CheckSettings
  // refuses: the server neither starts nor reloads with a lockout other than the operator meant.
  int64_t LockoutForgetAfter = 0;
  // "max_read_length": the most data one SFTP READ returns, 32768 to 261120; a value of another
  // kind is kept as 0, which CheckSettings refuses.
  int64_t MaxReadLength = 32768;
  // "shutdown_grace_time": seconds that a stop lets logged-in sessions go on finishing their
  // transfers; 0 (absent): a stop ends them with the process. A value that is no whole number
  // from 0 on is kept as -1, which CheckSettings refuses.
  int64_t ShutdownGraceTime = 0;
  // "password_hash": the kind of digest that new passwords are stored as, "md5" (absent) or
  // "argon2id"; with "argon2id" a password login also rewrites its account's MD5 entry. Logins
  // check entries of either kind whatever it says. A value of another kind is kept as its JSON
  // text, which CheckSettings refuses as it refuses any other text.
  std::string PasswordHash = "md5";
  // "atomic_uploads": true writes the uploads of every account (but one whose own key says
  // false) under a hidden name until they are closed whole. 1 for true, 0 for false (absent); a
  // value that is not true or false is kept as -1, which CheckSettings refuses.
  int64_t AtomicUploads = 0;
  // "actions": what to run or POST when something happens, as the file gives it (null: none);
  // read by actions::ParseActions, and a value it refuses is refused by CheckSettings.
  nlohmann::json Actions;

  bool operator==(const Config&) const = default;
};

// The settings a server cannot run with, which stop its start and are refused at a reload: a
// "proxy_from" entry that is no address or range, a lockout setting that is no whole number in
// its range, a "max_read_length" outside 32768 to 261120, a "shutdown_grace_time" that is no
// whole number from 0 on, a "password_hash" other than "md5" or "argon2id", an "atomic_uploads"
// that is not true or false, an account whose optional keys cannot be read (RulesOf), "actions"
// that actions::ParseActions refuses.
Error CheckSettings(const Config& config);

// The file's JSON form: the keys above but the optional settings, no "repass", and "keys" only
// when the list holds any.
void to_json(nlohmann::json& j, const Users& user);
void to_json(nlohmann::json& j, const Config& config);

// Settings bound at the server's start: for each one whose value in next differs from
// running, calls changed(key); then next holds running's value of every such setting.
void KeepBoundAtStart(const Config& running, Config& next, const std::function<void(std::string_view key)>& changed);

// The configuration in directory + "/" + name + ".json", read over the defaults. Keys match
// fields exactly or else regardless of letter case; a setting of the wrong kind (or a number
// that does not fit) keeps its default while the others are taken; "users" replaces the
// account list (null leaves none), and an account lacks what its object lacks (an account
// without "enabled" is disabled). In "keys", an element that is not a text stays an empty
// line, which no key matches. Comments and unknown keys are allowed.
//
// A missing file is created with the defaults, mode 0600 (it holds password digests), whole
// or not at all; when that fails the defaults are still returned. A file that exists but
// cannot be read or decoded is left alone: the defaults are returned and the reason is logged
// at error level.
Config LoadConfig(std::string_view directory, std::string_view name);

// The configuration file read and decoded as LoadConfig does, for a running server that
// reloads it: fails, creating nothing, when the file is missing, cannot be read or is not
// valid JSON. With usersNotList, tells whether the file's "users" is neither a list nor null
// (the account list then stays the defaults' empty one).
Result<Config> ReadConfig(std::string_view directory, std::string_view name, bool* usersNotList = nullptr);


// Where a server's configuration file lies: directory + "/" + name + ".json".
struct ConfigFile {
  std::string directory;
  std::string name;
};

// One change of the configuration file by a command. It holds the file's advisory lock (flock
// on the file's name followed by ".lock", beside the file that its symbolic links lead to) from
// Begin to its end, so that commands run at the same time take turns and none of them saves
// over a change it has not read.
class ConfigEdit {
 public:
  // Waits for the lock, then reads the file afresh as LoadConfig decodes it. Fails, creating
  // nothing, when the file cannot be read or is not valid JSON.
  static Result<ConfigEdit> Begin(std::string_view directory, std::string_view name);

  ConfigEdit(ConfigEdit&&) noexcept;
  ConfigEdit& operator=(ConfigEdit&&) noexcept;
  ~ConfigEdit();

  // The configuration as read under the lock.
  Config& Record() { return record_; }
  // Rewrites the file as one line of compact JSON with sorted keys, where each of the ten
  // settings that values (a JSON object such as formatter::util::StructToMap2 gives) holds
  // with a non-null value replaces the file's value as given. Every other key of the file
  // stays; comments and layout do not. The file is replaced in one step, keeping its mode and
  // owner: on failure it is as it was.
  Error Save(const nlohmann::json& values);

 private:
  ConfigEdit(system::file::FileLock lock, std::string path, std::string_view name);

  system::file::FileLock lock_;
  std::string path_;
  std::unique_ptr<config::Config> store_;  // the file as loaded under the lock
  Config record_;
};

// Begin, then Save: the whole change under the lock.
Error SaveConfig(std::string_view directory, std::string_view name, const nlohmann::json& values);

}  // namespace corvane::core::sftp
