#include "core/actions/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "system/file/unique_fd.h"

namespace corvane::core::actions {

namespace {

using system::file::UniqueFd;
using Clock = std::chrono::steady_clock;

// How often a running command is looked at for its end, its timeout and a stop.
constexpr std::chrono::milliseconds kTick{20};

// One of the command's outputs: its pipe's read end and what is kept of it.
struct Output {
  UniqueFd fd;
  std::string* kept;
  size_t* bytes;
  bool open = true;

  // Reads what the pipe holds now.
  void Drain() {
    char buffer[4096];
    while (open) {
      ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
      if (n > 0) {
        *bytes += static_cast<size_t>(n);
        kept->append(buffer, std::min<size_t>(static_cast<size_t>(n), kOutputKept - kept->size()));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;  // end of stream
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }
};

// The folder of an absolute path: "/usr/local/bin" of "/usr/local/bin/x", "/" of "/x".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Spawn settings, released however the spawn goes.
struct Spawn {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  std::array<int, 2> outPipe{}, errPipe{};
  if (pipe2(outPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "pipe", argv[0]);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "pipe", argv[0]);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  // The child's ends block, as a program expects of its outputs.
  fcntl(outWrite.Get(), F_SETFL, 0);
  fcntl(errWrite.Get(), F_SETFL, 0);

  Spawn spawn;
  const std::string folder = FolderOf(argv[0]);
  posix_spawn_file_actions_addopen(&spawn.files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.files, outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.files, errWrite.Get(), STDERR_FILENO);
  // Nothing of the server (its sockets, the files its sessions hold) reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&spawn.files, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&spawn.files, folder.c_str());
  // Its own process group, so that a timeout kills whatever it started too; signals as a
  // fresh process has them, whatever the server's thread blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);

  std::vector<char*> args = Pointers(argv), vars = Pointers(env);
  pid_t pid = -1;
  if (int err = posix_spawn(&pid, argv[0].c_str(), &spawn.files, &spawn.attr, args.data(), vars.data())) {
    return Error::FromErrno(err, "run", argv[0]);
  }
  outWrite.Reset();
  errWrite.Reset();

  CommandOutcome outcome;
  std::array<Output, 2> outputs{Output{std::move(outRead), &outcome.out, &outcome.outBytes},
                                Output{std::move(errRead), &outcome.err, &outcome.errBytes}};
  const Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    for (Output& o : outputs) {
      if (o.open) fds[count++] = pollfd{o.fd.Get(), POLLIN, 0};
    }
    poll(fds.data(), count, static_cast<int>(kTick.count()));
    for (Output& o : outputs) o.Drain();
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    const bool late = Clock::now() >= deadline;
    if (late || stop.load()) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.end = late ? CommandOutcome::End::kTimedOut : CommandOutcome::End::kStopped;
      break;
    }
  }
  // What it wrote before it ended; a process it left running that holds the pipes is not
  // waited for.
  for (Output& o : outputs) o.Drain();
  if (outcome.end == CommandOutcome::End::kExited) {
    if (WIFSIGNALED(status)) {
      outcome.end = CommandOutcome::End::kSignalled;
      outcome.code = WTERMSIG(status);
    } else {
      outcome.code = WEXITSTATUS(status);
    }
  }
  return outcome;
}

}  // namespace corvane::core::actions
