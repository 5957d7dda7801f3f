#include "service/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "formatter/util/format.h"
#include "service/files.h"

namespace corvane::service {
namespace {

// Set by the handler; read only while the signals are blocked, or inside sigsuspend.
volatile sig_atomic_t terminationCaught = 0;

void OnTermination(int) { terminationCaught = 1; }

// Catches SIGINT and SIGTERM for as long as it lives, then restores what was there before.
// The signals stay blocked in this thread except inside sigsuspend, so none is lost between
// the test of the flag and the wait; threads started meanwhile inherit the block, so the
// signal comes to the waiting thread.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    terminationCaught = 0;
    struct sigaction sa {};
    sa.sa_handler = OnTermination;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~TerminationSignals() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  void Wait() {
    sigset_t open = oldMask_;
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    while (!terminationCaught) sigsuspend(&open);
  }

 private:
  sigset_t oldMask_{};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

bool HasControlCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string PlatformService::String() const { return config_.DisplayName.empty() ? config_.Name : config_.DisplayName; }

std::string PlatformService::Summary() const { return config_.Description.empty() ? String() : config_.Description; }

Result<std::string> PlatformService::Executable() const {
  std::string path = config_.Executable;
  if (path.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Error::FromErrno(errno, "readlink", "/proc/self/exe");
    path.assign(buf, static_cast<size_t>(n));
  }
  if (path.front() != '/' || HasControlCharacters(path)) {
    return Error(formatter::util::Sprintf("the executable path %q cannot be registered as a service", path));
  }
  return path;
}

Error PlatformService::Run() {
  TerminationSignals signals;
  if (auto err = callbacks_.Start(*this)) return err;
  signals.Wait();
  return callbacks_.Stop(*this);
}

Error PlatformService::InstallFile(const std::string& path, const std::string& content, unsigned mode,
                                   const std::vector<std::vector<std::string>>& enable) const {
  if (Exists(path)) return Error(formatter::util::Sprintf("Init already exists: %s", path));
  if (auto err = CreateFile(path, content, mode)) return err;
  for (const auto& argv : enable) {
    if (auto err = Exec(argv)) {
      RemoveFile(path);
      return err;
    }
  }
  return Error();
}

Error PlatformService::CheckInstalled(const std::string& path) const {
  return Exists(path) ? Error() : ErrNotInstalled();
}

}  // namespace corvane::service
