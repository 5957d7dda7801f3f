// corvane-serve: a developer executable that runs the SSH front end the way the service does,
// until the real command line exists: from its own directory it reads corvane.json and the
// host key, serves until SIGTERM or SIGINT, then ends with status 0. Tests and the benchmark
// run it as a real process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/sftp/config.h"
#include "core/sftp/sftp.h"
#include "formatter/util/path.h"
#include "logging/logger.h"

using namespace corvane;

int main() {
  // Every thread made from here on inherits the mask; only sigwait below takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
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
  sigwait(&stop, &signal);
  // Connections end with the process, as they do in the service.
  std::fflush(stdout);
  _exit(0);
}
