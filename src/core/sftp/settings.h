#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/address_list.h"
#include "core/sftp/account_keys.h"
#include "core/sftp/account_rules.h"
#include "core/sftp/config.h"
#include "logging/logger.h"

namespace corvane::core::sftp {

// The configuration in force and what is derived from it. A reload replaces the whole of it; a
// connection or a login attempt takes the one in force when it starts.
struct Settings {
  Config config;
  net::AddressList trusted;  // of config's proxy_from
  AccountKeys keys;          // of config's accounts
  RulesByAccount rules;      // of config's accounts
};

// The settings of a running server: the ones it started with, then each reload's. Thread-safe.
class RunningSettings {
 public:
  // workingPath ends in "/" (or is empty); the host key file is workingPath + key_path.
  RunningSettings(Config config, std::string workingPath, logging::Logger& logger);

  std::shared_ptr<const Settings> Current() const;

  // Remembers the host key file's bytes as the server loaded them, so that a reload can say
  // when the file has changed since.
  void NoteHostKey(std::string_view pem);

  // Reads directory + "/" + name + ".json" again and puts it in force. What the server bound at
  // its start (host, port, key_path, metrics_listen, the pre-login bounds) keeps its running
  // value, and a change of it, or of the host key file, is logged as waiting for a restart. A
  // "users" that is not a list keeps the running accounts. The logger takes the new level and
  // time layout at once. Returns the settings now in force; null, with the reason logged and
  // the running settings kept, when the file cannot be read or decoded or holds a setting the
  // server cannot run with.
  std::shared_ptr<const Settings> Reload(std::string_view directory, std::string_view name);

  // Puts digest in place of was in the "pass" of the accounts named name that hold was, for the
  // logins from now on: the running side of a rewrite of those entries in the file.
  void ReplaceDigest(std::string_view name, std::string_view was, const std::string& digest);

 private:
  const std::string workingPath_;
  logging::Logger& logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> current_;  // guarded by mu_
  std::optional<size_t> keyDigest_;         // guarded by mu_
};

// A key line that cannot log in is left out and said once per reading of the file, as an
// error line each; the server still serves.
void LogKeyProblems(const AccountKeys& keys, logging::Logger& logger);

}  // namespace corvane::core::sftp
