#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/sftp/config.h"
#include "core/sftp/settings.h"
#include "logging/logger.h"

namespace corvane::core::sftp {

// The rewrites of MD5 entries as argon2id that password logins ask for while "password_hash"
// is "argon2id": each goes into the configuration file through ConfigEdit (under the file's
// lock, as the account commands change it, replacing only "users"), then into the running
// settings, so that the next login checks the new entry. The file is changed on a thread of its
// own, off the logins, and each rewrite is logged. Thread-safe.
class DigestUpgrades {
 public:
  DigestUpgrades(RunningSettings& settings, ConfigFile file, logging::Logger& logger);
  // Finishes the rewrites asked for before it returns.
  ~DigestUpgrades();
  DigestUpgrades(const DigestUpgrades&) = delete;
  DigestUpgrades& operator=(const DigestUpgrades&) = delete;

  // After a login of the account name whose entry was: store digest in its place, in the
  // accounts of that name that still hold was.
  void Ask(std::string name, std::string was, std::string digest);

 private:
  struct Rewrite {
    std::string name, was, digest;
  };
  void work();
  void rewrite(const Rewrite& r);

  RunningSettings& settings_;
  const ConfigFile file_;
  logging::Logger& logger_;
  std::mutex mu_;
  std::condition_variable asked_;
  std::deque<Rewrite> queue_;  // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  std::thread worker_;         // started at the first Ask; guarded by mu_
};

}  // namespace corvane::core::sftp
