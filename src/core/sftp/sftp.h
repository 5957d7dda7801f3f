#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/events/events.h"
#include "core/sftp/config.h"
#include "core/sftp/listener.h"
#include "logging/logger.h"
#include "base/result.h"
#include "ssh/server_config.h"
#include "ssh/signer.h"

namespace corvane::core::sftp {

// The SSH front end as the rest of the system sees it: made once per process from the
// configuration, then InitSigner, InitListen and Run in that order.
class Application {
 public:
  virtual ~Application() = default;

  // A new SSH server configuration for one connection: password and public-key
  // authentication against the configured accounts with the lockout ledger, the attempt limit
  // MaxAuthTries, and the host key that InitSigner loaded.
  virtual ssh::ServerConfig BasicServerConfig() = 0;
  // Closes the listener; Run then returns.
  virtual void CloseListen() = 0;
  // The event registry, the same every time. Register "onClientLogin" and "onClientLogout"
  // callbacks before Run; their Param is the map {"name": account, "root": directory}.
  virtual std::shared_ptr<events::Application> Events() = 0;
  // A copy of the configuration.
  virtual Config GetConfig() const = 0;
  // Opens the listener on Host:Port (and the metrics endpoint when it is set); the error says
  // why it cannot serve, in the text of its fatal record.
  virtual Error InitListen() = 0;
  // Loads the host key from the working path followed by KeyPath; the error says why not, in
  // the text of its fatal record.
  virtual Result<std::shared_ptr<const ssh::Signer>> InitSigner() = 0;
  // The process-wide logger.
  virtual logging::Logger& Logger() = 0;
  // The accept loop: one thread per connection, each owned until it ends. It first logs each
  // key line of the accounts that cannot log in. Returns when the listener is closed.
  virtual void Run() = 0;
  // Reads the configuration file (directory + "/" + name + ".json") again and puts it in
  // force for what starts next: a login attempt checks the accounts and the lockout settings
  // in force then, a new connection takes the other settings; sessions already open keep
  // their root. What the server bound at its start (host, port, key_path, the host key it
  // loaded and the pre-login bounds) keeps its running value, and a change of it is logged as
  // waiting for a restart. A file that cannot be read or decoded, or a bad proxy_from, leaves
  // the running configuration as it is and logs why. Safe to call while Run serves.
  virtual void Reload(std::string_view directory, std::string_view name) = 0;
  // Stops serving: closes the listener at once (Run returns), and a connection that has had a
  // session gets no new channel. With a grace above zero, the connections go on until their
  // clients end them, the grace has passed, or stopAgain (asked every tenth of a
  // second, may be empty) says that the stop was asked for again. Then every connection left
  // is ended, and every connection thread joined before it returns.
  virtual void Shutdown(std::chrono::seconds grace, const std::function<bool()>& stopAgain) = 0;
};

// Sets the logger's time layout from config, and its level to debug when config's Debug is true.
void UseLogSettings(logging::Logger& logger, const Config& config);

// The application for the first configuration given, or the defaults. Gives the process-wide
// logger the configuration's log settings (UseLogSettings) and raises the descriptor limit.
std::shared_ptr<Application> New(std::vector<Config> configs = {});
std::shared_ptr<Application> New(const Config& config);
// The application for config, read from file: with "password_hash" "argon2id", a password login
// of an MD5 entry rewrites that entry in file (the others rewrite none).
std::shared_ptr<Application> New(const Config& config, ConfigFile file);

}  // namespace corvane::core::sftp
