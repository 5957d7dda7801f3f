#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/actions/pool.h"
#include "core/events/events.h"
#include "core/metrics/metrics.h"
#include "core/sftp/digest_upgrades.h"
#include "core/sftp/settings.h"
#include "logging/logger.h"
#include "ssh/server_config.h"
#include "ssh/signer.h"
#include "ssh/waker.h"

namespace corvane::core::sftp {

// The login checks that every connection runs, and the logins being served, so that a reload
// can end those it revokes. It outlives every connection. Thread-safe.
class Logins {
 public:
  // ledgerDir: the lockout folder. metrics counts each decided attempt, when not null; upgrades
  // rewrites MD5 entries after logins, when not null; actions are called for logins and failed
  // attempts, when not null.
  Logins(const RunningSettings& settings, std::string ledgerDir, std::shared_ptr<events::Application> events,
         logging::Logger& logger, metrics::Metrics* metrics, DigestUpgrades* upgrades,
         actions::Actions* actions);

  // The SSH server configuration of a new connection under config: password and public-key
  // logins (each attempt checks the accounts and lockout settings in force at that moment),
  // config's per-connection bounds, and the host key.
  ssh::ServerConfig ServerConfigFor(const Config& config, std::shared_ptr<const ssh::Signer> hostKey) const;

  // A logged-in connection, as long as it is served.
  struct Login {
    std::string account;
    std::optional<ssh::PublicKey> key;  // of a public-key login
    std::string client;
    std::shared_ptr<ssh::Waker> waker;  // stopping it ends the connection
  };

  // Keeps a login among those served for as long as it lives. A reload that came between the
  // login and Hold ends it at once.
  class Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class Logins;
    Held(Logins& logins, std::list<Login>::iterator entry) : logins_(logins), entry_(entry) {}
    Logins& logins_;
    std::list<Login>::iterator entry_;
  };
  std::unique_ptr<Held> Hold(Login login);

  // Ends, each with its line, the connections whose login settings no longer allow: its
  // account removed or disabled, or the key it logged in with removed.
  void EndRevoked(const Settings& settings);

 private:
  void endIfRevoked(const Settings& settings, const Login& login);

  const RunningSettings& settings_;
  const std::string ledgerDir_;
  std::shared_ptr<events::Application> events_;
  logging::Logger& logger_;
  metrics::Metrics* const metrics_;
  DigestUpgrades* const upgrades_;
  actions::Actions* const actions_;
  std::mutex mu_;
  std::list<Login> served_;  // guarded by mu_
};

}  // namespace corvane::core::sftp
