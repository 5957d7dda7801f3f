/*
 * Derives a program's directory, name and pid file from its path, reads and writes that pid file,
 * looks for a running process in /proc and runs shell commands. The Process methods pass their
 * stored paths to the free functions of the same purpose, which hold the actual work. ExecCommand
 * stands apart: it spawns the shell, drains its output through a pipe, then collects its status,
 * and reports failures on standard output instead of returning them.
 */
#include "system/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "formatter/util/format.h"
#include "formatter/util/path.h"
#include "formatter/util/text.h"
#include "system/file/file.h"

// Passed to posix_spawn so that commands inherit this process's environment.
extern char** environ;

namespace corvane::system::process {
namespace {

using formatter::util::Sprintf;

// Closes a descriptor on every way out.
struct Fd {
  // -1 means nothing to close; whoever closes the descriptor early must set it back to -1.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Text and line break go out in a single write, past any stdio buffer.
void PrintLine(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

std::string WaitStatusText(int status) {
  // waitpid is called without options, so a status is either a signal or an exit: "signal: killed"
  // after SIGKILL, "exit status 2" after exit 2.
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The command line of process pid as ps shows it: its arguments joined by blanks.
std::string CommandLine(const std::string& pid) {
  // The kernel ends each argument with a NUL. Those at the end are cut before the rest become
  // blanks, so "sleep", "5" reads "sleep 5" without a trailing blank. A process that has gone
  // meanwhile gives an empty line.
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

}  // namespace

Process Process::New() {
  Result<std::string> arg = formatter::util::ProgramArgument();
  return FromPath(arg.Ok() ? arg.Value() : std::string());
}

Process Process::FromPath(std::string_view programPath) {
  Process p;
  Result<std::string> abs = formatter::util::AbsPath(programPath);
  // A path that cannot be made absolute is stored as empty text; the failure itself is not
  // reported.
  p.filePath_ = abs.Ok() ? abs.Value() : std::string();
  size_t slash = p.filePath_.rfind('/');
  // The cut keeps its slash, so that a program directly under the root has "/" as its directory
  // and not an empty text.
  p.dirPath_ = slash == std::string::npos ? "." : formatter::util::CleanPath(p.filePath_.substr(0, slash + 1));
  p.fileName_ = slash == std::string::npos ? p.filePath_ : p.filePath_.substr(slash + 1);
  Result<std::string> pid = formatter::util::AbsPath(p.dirPath_ + "/" + p.fileName_ + ".pid");
  p.pidFile_ = pid.Ok() ? pid.Value() : std::string();
  return p;
}

Result<int64_t> Process::CheckPid() const {
  Result<int64_t> pid = CheckPidFile(pidFile_);
  // Whatever made the check fail, not just a missing file, leads to a new pid file. The process::
  // prefix is needed because the member of the same name hides the free function.
  return pid.Ok() ? pid : process::CreatePidFile(pidFile_);
}

Result<int64_t> Process::Exists() const { return CheckPidFile(pidFile_); }

Result<int64_t> Process::CreatePidFile() const { return process::CreatePidFile(pidFile_); }

Error Process::RemovePidFile() const {
  // A pid file that is already gone is an error too (ENOENT).
  if (::unlink(pidFile_.c_str()) != 0) return Error::FromErrno(errno, "remove", pidFile_);
  return {};
}

int64_t Process::CheckExecPID() const { return process::CheckExecPID(filePath_); }

Result<int64_t> CreatePidFile(const std::string& path) {
  // O_TRUNC matters when the old pid was longer: without it, writing 42 over 1234 would leave
  // 4234.
  Fd file{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) return Error("创建进程文件错误");
  int64_t pid = ::getpid();
  std::string text = std::to_string(pid);
  // A short write counts as a failure as well, since part of a pid would read as another number.
  if (::write(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Error("写入进程PID失败");
  return pid;
}

Result<int64_t> CheckPidFile(const std::string& path) {
  // Read and write access: a pid file that cannot be rewritten is of no use to the service.
  Fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (file.fd < 0) {
    Error cause = Error::FromErrno(errno, "open", path);
    return Error(Sprintf(errno == ENOENT ? "进程文件不存在：%v" : "进程文件读取错误：%v", cause));
  }
  // Before "::" only namespaces and types are looked up, so file names the namespace here despite
  // the local variable.
  Result<std::string> content = file::ReadRest(file.fd, path);
  if (!content.Ok()) return content.Error();
  formatter::util::Parsed<int64_t> pid = formatter::util::ParseInt64(formatter::util::TrimSpace(content.Value()));
  if (pid.err) return Error(Sprintf("进程文件检查错误：%v", pid.err));
  return pid.value;
}

// Returns 0 also when /proc cannot be opened, so 0 does not prove that no process runs.
int64_t CheckExecPID(std::string_view path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int64_t found = 0;
  int matches = 0;
  while (const dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // A plain substring test: "/opt/app" also matches "/opt/app2" or an editor that was given the
    // path, and the calling process counts if its own command line contains it.
    if (CommandLine(std::string(name)).find(path) == std::string::npos) continue;
    ++matches;
    // found holds the latest match, so it is meaningful only when matches ends at 1.
    std::from_chars(name.data(), name.data() + name.size(), found);
  }
  ::closedir(proc);
  return matches == 1 ? found : 0;
}

std::string ExecCommand(std::string_view command) {
  const char* shellEnv = std::getenv("SHELL");
  std::string shell = shellEnv ? shellEnv : "";
  Error startError;
  if (shell.empty()) {
    startError = Error("exec: no command");
  } else if (Result<std::string> found = formatter::util::LookPath(shell); !found.Ok()) {
    startError = found.Error();
  } else {
    shell = found.Value();
  }
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC closes both original ends in the child at exec; only the copy made on its standard
  // output stays open there.
  if (!startError && ::pipe2(pipeFds, O_CLOEXEC) != 0) startError = Error::FromErrno(errno);
  if (startError) {
    PrintLine("Execute failed when Start:" + startError.Message());
    return {};
  }
  Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string commandText(command);
  char* argv[] = {shell.data(), const_cast<char*>("-c"), commandText.data(), nullptr};
  pid_t child = 0;
  int rc = ::posix_spawn(&child, shell.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence rc and not errno.
  if (rc != 0) {
    PrintLine("Execute failed when Start:" + Error::FromErrno(rc, "fork/exec", shell).Message());
    return {};
  }
  ::close(writeEnd.fd);
  // The parent's write end had to be closed before the loop below, because read returns 0 only
  // once no write end is open. The -1 keeps the destructor from closing the same number again.
  writeEnd.fd = -1;

  // Output is read before the wait: a child that fills the pipe would block, and a parent already
  // in waitpid would then wait for it without end. A background process that keeps standard output
  // open also holds up this loop.
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(readEnd.fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      PrintLine("Execute failed when Wait:" + Error::FromErrno(errno).Message());
      return {};
    }
  }
  // A command that fails returns "" even if it had printed something; callers cannot tell this
  // from a success without output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PrintLine("Execute failed when Wait:" + WaitStatusText(status));
    return {};
  }
  return output;
}

}  // namespace corvane::system::process
