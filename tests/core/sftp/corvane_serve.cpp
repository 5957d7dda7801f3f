// corvane-serve: a developer executable that runs the SSH front end the way the service does:
// from its own directory it reads corvane.json and the host key, serves until SIGTERM or
// SIGINT, reading corvane.json again at each SIGHUP, then ends with status 0. Tests and the
// benchmark run it as a real process.
//
// With "shutdown_grace_time" set, SIGTERM stops as the service does with it, and the log then
// says how many threads and descriptors are left.
//
// For tests, CORVANE_SERVE_THREAD_FAULT="PURPOSE:N" makes the Nth start of a thread for
// PURPOSE ("connection", "ssh channel", "sftp worker") fail as if the system had none left.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/sftp/config.h"
#include "core/sftp/sftp.h"
#include "formatter/util/path.h"
#include "logging/logger.h"
#include "sftp/staging.h"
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

size_t entries(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The process's threads and open descriptors (the count's own descriptor left out).
std::string threadsAndDescriptors() {
  return std::to_string(entries("/proc/self/task")) + " threads, " + std::to_string(entries("/proc/self/fd") - 1) +
         " descriptors";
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
  std::string workingPath = path.Ok() ? path.Value() : "";
  auto app = core::sftp::New(core::sftp::LoadConfig(workingPath, "corvane"), {workingPath, "corvane"});
  Result<std::shared_ptr<const ssh::Signer>> signer = app->InitSigner();
  if (!signer.Ok()) app->Logger().Fatal(signer.Error().Message());
  if (Error err = app->InitListen()) app->Logger().Fatal(err.Message());
  auto events = app->Events();
  events->AddEvent("onClientLogin", "OnClientLogin", [](const core::events::Callback&) {
    logging::Default().Info("onClientLogin");
  });
  events->AddEvent("onClientLogout", "OnClientLogout", [](const core::events::Callback&) {
    logging::Default().Info("onClientLogout");
  });
  app->Logger().Info("corvane-serve is started!");
  std::thread serving([app] { app->Run(); });

  int signal = 0;
  while (sigwait(&stop, &signal) == 0 && signal == SIGHUP) app->Reload(workingPath, "corvane");
  // As the service does: without a grace, connections end with the process.
  const int64_t grace = app->GetConfig().ShutdownGraceTime;
  if (grace <= 0) {
    sftp::DiscardUnfinishedUploads();
    std::fflush(stdout);
    _exit(0);
  }
  sigset_t again;
  sigemptyset(&again);
  sigaddset(&again, SIGTERM);
  sigaddset(&again, SIGINT);
  app->Shutdown(std::chrono::seconds(grace), [&again] {
    const timespec now{};
    return sigtimedwait(&again, nullptr, &now) > 0;
  });
  serving.join();
  // What the stop left behind, for the tests to compare with what the process had at its start.
  app->Logger().Infof("corvane-serve: %s after the stop", threadsAndDescriptors());
  std::fflush(stdout);
  _exit(0);
}
