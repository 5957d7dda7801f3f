#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/events/events.h"
#include "core/sftp/sftp.h"
#include "logging/logger.h"
#include "service/service.h"
#include "system/process/process.h"

namespace corvane::main {

// The name the service manager knows, the name people read, and the description.
inline constexpr const char* kServiceName = "corvane";
inline constexpr const char* kDisplayName = "Corvane";
inline constexpr const char* kDescription = "Corvane服务端";

// The command line's one application record, alive for the whole process: the configuration
// as read at the start, the SSH front end (made only to serve), the process record with the
// pid file, and the working path (the executable's directory, ending in "/"). It is the
// service's start and stop, and carries the account and lockout commands.
class Application : public service::Interface {
 public:
  Application(core::sftp::Config settings, system::process::Process process, std::string path)
      : Settings(std::move(settings)), Process(std::move(process)), Path(std::move(path)) {}

  // Makes the SSH front end from Settings, for the service to run; the commands never need it.
  void MakeFrame();
  // Refuses to start when the port already answers; writes the pid file when there is no
  // valid one; starts the serving task and returns at once.
  Error Start(service::Service& s) override;
  // With "shutdown_grace_time" above zero: closes the listener and lets the logged-in sessions
  // finish (at most that many seconds, or until stopAgain), then ends them and joins the serving
  // task. Without it nothing is waited for: open connections end with the process.
  void Drain(service::Service& s, const std::function<bool()>& stopAgain) override;
  // Removes the pid file after checking it.
  Error Stop(service::Service& s) override;
  // In the running service, on SIGHUP: reads the configuration file again (the accounts and
  // lockout settings apply from the next login).
  void Reload(service::Service& s) override;
  // The reload command: SIGHUP to the service that the pid file names, once that process is
  // found alive and running this executable.
  Error SignalReload();
  // True when a TCP connection to the configured host and port succeeds.
  bool PortStatus() const;

  // Accounts in the configuration file beside the executable. A change reaches the running
  // service when it reloads (SignalReload) or is started again.
  Error Users();
  Error AddUser(const std::string& name, const std::string& password, const std::string& directory);
  Error DelUser(const std::string& name, const std::string& password);
  // Stores a new password for every account of the name, as the file's "password_hash" says.
  Error PasswdUser(const std::string& name, const std::string& password);
  // The public keys of an account: list them, add one authorized_keys line, delete one by its
  // SHA-256 fingerprint. A change reaches the running service when it is started again.
  Error Keys(const std::string& name);
  Error AddKey(const std::string& name, const std::string& line);
  Error DelKey(const std::string& name, const std::string& fingerprint);
  // What every account of the name may do in a folder inside its root (no word: the folder's
  // entry goes), and its quota (0: none). A change reaches the running service when it reloads.
  Error SetPermissions(const std::string& name, const std::string& folder, const std::vector<std::string>& words);
  Error SetQuota(const std::string& name, const std::string& bytes, const std::string& files);
  // When and where every account of a name logs in: its last day ("expires", YYYY-MM-DD, or
  // "never" to remove it), the addresses and ranges it logs in from ("allow_from", or "any" to
  // remove it), and all its settings but the password's digest, one line each.
  Error ExpireUser(const std::string& name, const std::string& day);
  Error AllowUser(const std::string& name, const std::vector<std::string>& addresses);
  Error ShowUser(const std::string& name);

  // The lockout ledgers in the lockout folder beside the executable (core/ledger). The running
  // service reads a ledger at each login attempt, so changes apply at once.
  Error Ips();
  Error AddIp(const std::string& ip);
  Error DelIp(const std::string& ip);
  Error ClearIps();

  logging::Logger& Logger() const;

  core::sftp::Config Settings;
  std::shared_ptr<core::sftp::Application> Frame;  // null until MakeFrame
  system::process::Process Process;
  std::string Path;

 private:
  // The configuration file beside the executable, read afresh under its lock: a command run at
  // the same time has either finished its change, which this one then keeps, or waits for it.
  Result<core::sftp::ConfigEdit> EditConfig() const;
  // The serving task: host key, listener, event callbacks, then the accept loop.
  void run();
  std::thread serving_;  // runs run() from Start on
};

// The login and logout event callbacks: each logs its event's name.
void OnClientLogin(const core::events::Callback& c);
void OnClientLogout(const core::events::Callback& c);

}  // namespace corvane::main
