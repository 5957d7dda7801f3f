/*
 * Runs an external command to its end and returns its exit code with the captured output. Run
 * resolves the program, points the child's stdout and stderr at one pipe, spawns it, reads the
 * pipe to its end and only then reaps the child. CheckExit turns a non-zero code into a one-line
 * error, and RunChecked joins the two for callers that need just success or failure.
 */
#include "service/host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "formatter/util/format.h"

extern char** environ;

namespace corvane::service {
namespace {

using formatter::util::Sprintf;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// argv[0] as execvp would find it, with the system directories after PATH.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs;
  // The caller's directories come first; without PATH only the system ones are searched.
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":";
  dirs += "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry, as in "/a::/b", means the current directory, by the convention for PATH.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error(Sprintf("exec: %q: executable file not found in $PATH", name));
}

// The child's output, read until every writer has closed the pipe.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A failed read ends the loop like the end of input, with the bytes read so far; EINTR just
      // tries again.
      return out;
    }
  }
}

// Owns the two spawn objects from init to destroy; a copy would destroy them a second time.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // stdin from /dev/null, stdout and stderr into the pipe; signals as a fresh process has
  // them, whatever this process blocks or ignores.
  void Prepare(int outFd) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 are not close-on-exec, so 1 and 2 survive the exec while the pipe's
    // own descriptors close.
    posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions_, outFd, 2);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are put back to their default action
    // explicitly.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::string Describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// The output on one line: surrounding white space dropped, inner line breaks as "; ".
std::string OneLine(const std::string& output) {
  std::string text;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Blank lines vanish: "a \n\nb\n" becomes "a; b".
    if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
    start = end + 1;
  }
  return text;
}

}  // namespace

Result<CommandResult> SpawnRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no command to run");
  auto program = FindProgram(argv[0]);
  if (!program.Ok()) return program.Error();

  int fds[2];
  // Close-on-exec also keeps the write end out of programs that other threads start, which would
  // hold back the end of input in ReadAll.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe", argv[0]);
  SpawnAttributes spawn;
  spawn.Prepare(fds[1]);

  std::vector<char*> args;
  // args borrows the strings from argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.Value().c_str(), spawn.actions(), spawn.attr(), args.data(), environ);
  // The parent's write end must go before ReadAll, or the pipe would never reach its end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return Error::FromErrno(rc, "exec", program.Value());
  }
  CommandResult result;
  // Reading comes before waitpid: a child that fills the pipe would block and never exit if nobody
  // read.
  result.output = ReadAll(fds[0]);
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait", argv[0]);
  }
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Host SystemHost() { return Host{"", std::make_shared<SpawnRunner>()}; }

Error CheckExit(const std::vector<std::string>& argv, const CommandResult& result) {
  if (result.exitCode == 0) return Error();
  std::string output = OneLine(result.output);
  return Error(
      Sprintf("%s: exit status %d%s", Describe(argv), result.exitCode, output.empty() ? std::string() : ": " + output));
}

Error RunChecked(CommandRunner& runner, const std::vector<std::string>& argv) {
  auto result = runner.Run(argv);
  if (!result.Ok()) return result.Error();
  return CheckExit(argv, result.Value());
}

}  // namespace corvane::service
