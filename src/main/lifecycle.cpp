// The service's start, reload and stop, the serving task, the port probe and the event
// callbacks.
#include <chrono>
#include <csignal>
#include <thread>

#include "formatter/util/format.h"
#include "main/application.h"
#include "main/probe.h"
#include "sftp/staging.h"
#include "system/process/signal.h"

namespace corvane::main {

using formatter::util::Sprintf;

logging::Logger& Application::Logger() const { return logging::Default(); }

// Uses the host and port this process loaded at its start. Success only means that something
// accepts connections there; it does not tell which program it is.
bool Application::PortStatus() const { return CanConnect(Sprintf("%s:%d", Settings.Host, Settings.Port)); }

// Must run before Start, because the serving thread uses Frame without a null check.
void Application::MakeFrame() { Frame = core::sftp::New(Settings, {Path, kServiceName}); }

// The port is probed before the pid file is touched, so a second start leaves the running
// service's file alone. The thread comes last, once both checks have passed. Success means the
// thread was launched; failures in run() come later and are only logged there.
Error Application::Start(service::Service&) {
  Logger().Infof("%s is starting...", kDisplayName);
  if (PortStatus()) {
    std::string running = Sprintf("%s is running...", kDisplayName);
    Logger().Errorf("%s", running);
    return Error(running);
  }
  auto pid = Process.CheckPid();
  if (!pid.Ok()) {
    std::string text = Sprintf("create PID failed:%s", pid.Error());
    Logger().Errorf("%s", text);
    return Error(text);
  }
  Logger().Debug("Create:", kDisplayName, ",PID:", pid.Value());
  // The accept loop runs until a stop with grace closes the listener, or the process ends.
  serving_ = std::thread([this] { run(); });
  return Error();
}

// Runs on the serving thread. The host key must be ready before the port opens, and the callbacks
// are added before Run starts accepting, so that the first login is logged too.
void Application::run() {
  Result<std::shared_ptr<const ssh::Signer>> signer = Frame->InitSigner();
  if (!signer.Ok()) Logger().Fatal(signer.Error().Message());
  if (Error err = Frame->InitListen()) Logger().Fatal(err.Message());
  auto events = Frame->Events();
  events->AddEvent("onClientLogin", "OnClientLogin", OnClientLogin);
  events->AddEvent("onClientLogout", "OnClientLogout", OnClientLogout);
  Logger().Infof("%s is started!", kDisplayName);
  Frame->Run();
}

void Application::Reload(service::Service&) { Frame->Reload(Path, kServiceName); }

// Runs in the command's own process, so it finds the service through the pid file. Success means
// the signal was sent; whether the new configuration was accepted is not known here.
Error Application::SignalReload() {
  auto pid = system::process::CheckPidFile(Process.GetPidFile());
  if (!pid.Ok()) return Error(Sprintf("check PID failed:%s", pid.Error()));
  if (auto err = system::process::SignalOwnExecutable(pid.Value(), SIGHUP)) return err;
  Logger().Infof("%s (PID %d) is reloading its configuration", kDisplayName, pid.Value());
  return Error();
}

void Application::Drain(service::Service&, const std::function<bool()>& stopAgain) {
  // Without a Frame there is nothing to wait for, so the grace counts as 0. The value is taken
  // from the front end's configuration and not from Settings.
  const int64_t grace = Frame ? Frame->GetConfig().ShutdownGraceTime : 0;
  if (grace <= 0) {
    // The connections end with the process; what they were uploading under hidden names goes.
    sftp::DiscardUnfinishedUploads();
    return;
  }
  // Shutdown must come before the join: it makes the accept loop end, and joining first would wait
  // on a loop that nobody has stopped.
  Frame->Shutdown(std::chrono::seconds(grace), stopAgain);
  // The thread is not joinable when Start returned early without launching it, and join would
  // throw then.
  if (serving_.joinable()) serving_.join();
}

// The pid file is checked before it is removed, so when the check fails the file stays and the
// error goes to both the log and the caller.
Error Application::Stop(service::Service&) {
  Logger().Infof("%s is stoping...", kDisplayName);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto pid = system::process::CheckPidFile(Process.GetPidFile());
  if (!pid.Ok()) {
    std::string text = Sprintf("check PID failed:%s", pid.Error());
    Logger().Errorf("%s", text);
    return Error(text);
  }
  if (auto err = Process.RemovePidFile()) {
    std::string text = Sprintf("delete PID failed:%s", err);
    Logger().Errorf("%s", text);
    return Error(text);
  }
  Logger().Debug("Delete:", kDisplayName, ",PID:", pid.Value());
  Logger().Infof("%s is stoped!", kDisplayName);
  return Error();
}

void OnClientLogin(const core::events::Callback&) { logging::Default().Info("onClientLogin"); }
void OnClientLogout(const core::events::Callback&) { logging::Default().Info("onClientLogout"); }

}  // namespace corvane::main
