#include "service/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "formatter/util/format.h"
#include "service/files.h"

namespace corvane::service {
namespace {

// The write end of the pipe that wakes Run; a signal handler can only reach it through a global.
int wakeFd = -1;

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd, &byte, 1);
  errno = saved;
}

// Catches SIGINT and SIGTERM for as long as it lives, then restores what was there before.
class TerminationSignals {
 public:
  TerminationSignals() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      failure_ = Error::FromErrno(errno, "pipe", "for the termination signals");
      return;
    }
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    wakeFd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    // A parent may have left them blocked; this thread must receive them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_);
    ready_ = true;
  }
  ~TerminationSignals() {
    if (!ready_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    wakeFd = -1;
    close(fds_[0]);
    close(fds_[1]);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Why the signals could not be caught, or success.
  Error Failure() const { return failure_; }

  void Wait() {
    char byte;
    while (read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
  bool ready_ = false;
  Error failure_;
  struct sigaction oldInt_ {}, oldTerm_ {};
  sigset_t oldMask_{};
};

bool HasControlCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string PlatformService::String() const { return config_.DisplayName.empty() ? config_.Name : config_.DisplayName; }

std::string PlatformService::Summary() const {
  return config_.Description.empty() ? String() : config_.Description;
}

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
  if (auto err = signals.Failure()) return err;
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
