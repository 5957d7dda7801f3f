#include "service/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <iterator>

#include "formatter/util/format.h"
#include "service/files.h"

namespace corvane::service {
namespace {

// Set by the handler; read only while the signals are blocked, or inside sigsuspend.
volatile sig_atomic_t terminationCaught = 0;
volatile sig_atomic_t reloadCaught = 0;

void OnSignal(int sig) {
  if (sig == SIGHUP) {
    reloadCaught = 1;
  } else {
    terminationCaught = 1;
  }
}

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

// Catches SIGINT, SIGTERM and SIGHUP for as long as it lives, then restores what was there
// before. The signals stay blocked in this thread except inside sigsuspend, so none is lost
// between the test of the flags and the wait; threads started meanwhile inherit the block, so
// the signals come to the waiting thread.
class ServiceSignals {
 public:
  enum class Caught { kTermination, kReload };

  ServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCaught) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    terminationCaught = 0;
    reloadCaught = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &sa, &old_[i]);
  }
  ~ServiceSignals() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &old_[i], nullptr);
  }
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;

  // Termination wins over a reload that came with it.
  Caught Wait() {
    sigset_t open = oldMask_;
    for (int sig : kCaught) sigdelset(&open, sig);
    while (!terminationCaught && !reloadCaught) sigsuspend(&open);
    if (terminationCaught) {
      terminationCaught = 0;
      return Caught::kTermination;
    }
    reloadCaught = 0;
    return Caught::kReload;
  }

  // Without waiting: whether SIGTERM or SIGINT came since Wait returned kTermination. One that is
  // pending (blocked in every thread) is taken here; one that a thread without the block took
  // has set the flag.
  bool TerminatedAgain() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    const timespec now{};
    return sigtimedwait(&termination, nullptr, &now) > 0 || terminationCaught;
  }

 private:
  sigset_t oldMask_{};
  struct sigaction old_[std::size(kCaught)] {};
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
  ServiceSignals signals;
  if (auto err = callbacks_.Start(*this)) return err;
  while (signals.Wait() == ServiceSignals::Caught::kReload) callbacks_.Reload(*this);
  callbacks_.Drain(*this, [&signals] { return signals.TerminatedAgain(); });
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
