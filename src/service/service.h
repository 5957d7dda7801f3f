#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "service/host.h"

namespace corvane::service {

// How the host's service manager knows the service.
struct Config {
  std::string Name;         // unit, job and init script name; letters, digits, "._@-" only
  std::string DisplayName;  // the name people read; String() prefers it
  std::string Description;
  // Absolute path that the service manager runs, with no arguments. Empty: this process's
  // own executable.
  std::string Executable;
  // Seconds the service manager waits for the service to end after SIGTERM before it kills it,
  // written into the registration at install; 0: the manager's own (90 s for systemd, 5 s for
  // upstart, 30 s for the System V init script).
  int StopWaitSeconds = 0;
};

// What the service manager reports about the installed service.
enum class State { kUnknown, kRunning, kStopped };

class Service;

// The service's own start and stop, called by Run in the process the service manager starts.
class Interface {
 public:
  virtual ~Interface() = default;
  // Starts the work in the background and returns; an error aborts Run.
  virtual Error Start(Service& s) = 0;
  // Called by Run after the termination signal, before Stop: lets the work in progress finish.
  // stopAgain says, without waiting, whether SIGTERM or SIGINT came again since; the work should
  // then end at once. By default nothing is waited for.
  virtual void Drain(Service& s, const std::function<bool()>& stopAgain) {
    (void)s;
    (void)stopAgain;
  }
  // Ends the work; Run returns its result.
  virtual Error Stop(Service& s) = 0;
  // Reads the settings again; Run calls it on SIGHUP, between Start and Stop.
  virtual void Reload(Service& s) = 0;
};

// The service as the host's service manager sees it.
class Service {
 public:
  virtual ~Service() = default;

  // Registers the service so that the manager runs the executable with no arguments and
  // starts it at boot.
  virtual Error Install() = 0;
  // Removes that registration. A running service is not stopped.
  virtual Error Uninstall() = 0;
  // Ask the service manager to start, stop or restart the installed service.
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  // The service's state; ErrNotInstalled() when it is not installed.
  virtual Result<State> Status() = 0;
  // "linux-systemd", "linux-upstart" or "unix-systemv".
  virtual std::string Platform() const = 0;
  // The display name when it is not empty, else the name.
  virtual std::string String() const = 0;
  // In the service's own process: calls the Interface's Start (returning its error at once),
  // waits for SIGTERM or SIGINT, then calls its Drain and its Stop and returns Stop's result. Meanwhile each
  // SIGHUP calls its Reload, on this thread. Call it before the process starts any thread:
  // the threads that Start makes inherit the blocking of these signals, so that they all come
  // to the waiting thread.
  virtual Error Run() = 0;
};

// "No service system detected.": none of systemd, upstart and System V init is present.
const Error& ErrNoServiceSystem();
// "the service is not installed".
const Error& ErrNotInstalled();

// A service handle for the service manager detected on the host: systemd when
// /run/systemd/system exists, upstart when `initctl --version` reports upstart, System V
// init when /etc/init.d exists. `callbacks` must outlive the handle.
Result<std::unique_ptr<Service>> New(Interface& callbacks, Config config);
// The same on an explicit host (file-system root and command runner).
Result<std::unique_ptr<Service>> New(Interface& callbacks, Config config, Host host);

}  // namespace corvane::service
