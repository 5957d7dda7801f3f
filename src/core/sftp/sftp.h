#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/events/events.h"
#include "core/sftp/config.h"
#include "core/sftp/listener.h"
#include "logging/logger.h"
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
  // Opens the listener on Host:Port, or logs the fatal message and ends the process.
  virtual Listener& InitListen() = 0;
  // Loads the host key from the working path followed by KeyPath, or logs the fatal message
  // and ends the process.
  virtual std::shared_ptr<const ssh::Signer> InitSigner() = 0;
  // The process-wide logger.
  virtual logging::Logger& Logger() = 0;
  // The accept loop: one thread per connection. It first logs each key line of the accounts
  // that cannot log in. Returns when the listener is closed or
  // accepting fails for good.
  virtual void Run() = 0;
  // Reads the configuration file (directory + "/" + name + ".json") again and puts it in
  // force for what starts next: a login attempt checks the accounts and the lockout settings
  // in force then, a new connection takes the other settings; sessions already open keep
  // their root. What the server bound at its start (host, port, key_path, the host key it
  // loaded and the pre-login bounds) keeps its running value, and a change of it is logged as
  // waiting for a restart. A file that cannot be read or decoded, or a bad proxy_from, leaves
  // the running configuration as it is and logs why. Safe to call while Run serves.
  virtual void Reload(std::string_view directory, std::string_view name) = 0;
};

// The application for the first configuration given, or the defaults. Sets the process-wide
// logger's time layout, and its level to debug when the configuration's Debug is true.
std::shared_ptr<Application> New(std::vector<Config> configs = {});
std::shared_ptr<Application> New(const Config& config);

}  // namespace corvane::core::sftp
