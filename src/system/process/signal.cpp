#include "system/process/signal.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "formatter/util/format.h"
#include "system/file/unique_fd.h"

namespace corvane::system::process {
namespace {

using formatter::util::Sprintf;

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Error NotRunning(int64_t pid) { return Error(Sprintf("process %d is not running", pid)); }

// Whether pid runs the file that this process runs; compared by device and inode, so that a
// link or another path to the same file counts, and a replaced executable does not.
Error RunsOwnExecutable(int64_t pid) {
  struct stat own {};
  struct stat theirs {};
  if (::stat("/proc/self/exe", &own) != 0) return Error::FromErrno(errno, "stat", "/proc/self/exe");
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &theirs) != 0) {
    // A process that has ended but not been reaped has no executable any more.
    if (errno == ENOENT) return NotRunning(pid);
    return Error::FromErrno(errno, "stat", exe);
  }
  if (own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino) {
    return Error(Sprintf("process %d does not run this executable", pid));
  }
  return Error();
}

}  // namespace

Error SignalOwnExecutable(int64_t pid, int sig) {
  if (pid <= 0 || pid > INT_MAX) return NotRunning(pid);
  system::file::UniqueFd process(PidfdOpen(static_cast<pid_t>(pid)));
  if (!process) {
    if (errno == ESRCH) return NotRunning(pid);
    if (errno != ENOSYS) return Error::FromErrno(errno, "pidfd_open", std::to_string(pid));
    // A kernel before 5.3: the check and the signal by number, as close together as can be.
    if (Error err = RunsOwnExecutable(pid)) return err;
    return ::kill(static_cast<pid_t>(pid), sig) == 0 ? Error() : Error::FromErrno(errno, "kill", std::to_string(pid));
  }
  // The pidfd holds the process the number named when it was opened. While that process
  // lives its number cannot be reused, so if it is still alive after the check below, the
  // check examined it.
  if (Error err = RunsOwnExecutable(pid)) return err;
  if (PidfdSendSignal(process.Get(), sig) != 0) {
    return errno == ESRCH ? NotRunning(pid) : Error::FromErrno(errno, "pidfd_send_signal", std::to_string(pid));
  }
  return Error();
}

}  // namespace corvane::system::process
