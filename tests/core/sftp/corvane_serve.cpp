// corvane-serve: a developer executable that runs the SSH front end the way the service does:
// from its own directory it reads corvane.json and the host key, serves until SIGTERM or
// SIGINT, reading corvane.json again at each SIGHUP, then ends with status 0. Tests and the
// benchmark run it as a real process.
//
// For tests, CORVANE_SERVE_THREAD_FAULT="PURPOSE:N" makes the Nth start of a thread for
// PURPOSE ("connection", "ssh channel", "sftp worker") fail as if the system had none left.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/sftp/config.h"
#include "core/sftp/sftp.h"
#include "formatter/util/path.h"
#include "logging/logger.h"
#include "system/thread/thread.h"

using namespace corvane;

namespace {

void installThreadFault() {
  const char* spec = std::getenv("CORVANE_SERVE_THREAD_FAULT");
  if (spec == nullptr) return;
  std::string text = spec;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return;
  std::string purpose = text.substr(0, colon);
  int nth = std::atoi(text.c_str() + colon + 1);
  auto seen = std::make_shared<std::atomic<int>>(0);
  system::thread::SetStartFault([purpose, nth, seen](std::string_view asked) {
    return asked == purpose && ++*seen == nth;
  });
}

}  // namespace

int main() {
  installThreadFault();
  // Every thread made from here on inherits the mask; only sigwait below takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto path = formatter::util::GetCurrentPath();
  std::string workingPath = path.ok() ? path.value() : "";
  auto app = core::sftp::New(core::sftp::LoadConfig(workingPath, "corvane"));
  app->InitSigner();
  app->InitListen();
  auto events = app->Events();
  events->AddEvent("onClientLogin", "OnClientLogin", [](const core::events::Callback&) {
    logging::Default().Info("onClientLogin");
  });
  events->AddEvent("onClientLogout", "OnClientLogout", [](const core::events::Callback&) {
    logging::Default().Info("onClientLogout");
  });
  app->Logger().Info("corvane-serve is started!");
  std::thread([app] { app->Run(); }).detach();

  int signal = 0;
  while (sigwait(&stop, &signal) == 0 && signal == SIGHUP) app->Reload(workingPath, "corvane");
  // Connections end with the process, as they do in the service.
  std::fflush(stdout);
  _exit(0);
}
