// A minimal service for the System V test: run by the init script with no arguments, it
// writes its pid beside its executable, waits for SIGTERM or SIGINT and removes the file.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "service/service.h"

namespace {

std::string PidFile() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + ".pid";
}

class PidFileCallbacks : public corvane::service::Interface {
 public:
  corvane::Error Start(corvane::service::Service&) override {
    std::ofstream(PidFile()) << getpid();
    return corvane::Error();
  }
  corvane::Error Stop(corvane::service::Service&) override {
    std::remove(PidFile().c_str());
    return corvane::Error();
  }
  // One line per SIGHUP, beside the pid file, for the tests of the script's reload.
  void Reload(corvane::service::Service&) override {
    std::ofstream(PidFile() + ".reloads", std::ios::app) << "reload\n";
  }
};

}  // namespace

int main() {
  PidFileCallbacks callbacks;
  auto s = corvane::service::New(callbacks, corvane::service::Config{"stand-in", "", "", ""});
  if (!s.Ok()) return 2;
  return s.Value()->Run() ? 1 : 0;
}
