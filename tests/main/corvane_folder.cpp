/*
 * Runs a private copy of the executable as a child process and turns its output into log records
 * and plain lines. Every start goes through Spawn, which sends standard output and standard error
 * to one descriptor, and every wait goes through WaitFor. Run and RunAll collect finished
 * commands, while Launch, OutputSoFar and Finish follow one long-running process through a fixed
 * output file. Each process started by Launch or Start has to be waited for by the caller, as the
 * destructor only removes the folder.
 */
#include "main/corvane_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvane::main::testing {
namespace fs = std::filesystem;
namespace {

// Retries when a signal interrupts the wait, and gives -1 if waitpid fails otherwise. A child
// ended by signal 9 yields 128 + 9 = 137.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// fork and exec rather than posix_spawn, for the file size limit; between the two the child
// only makes calls that are safe in a copy of a threaded process.
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options, int outFd) {
  // All allocation happens before the fork. raw points into the strings of argv, so it is filled
  // only once argv has its final size. argv0 changes just the name the program sees; execve still
  // uses exe.
  std::vector<std::string> argv{options.argv0.empty() ? exe : options.argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start " + exe);
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // The limit also covers the output file, since that is a regular file. A failed step here or
    // in execve shows up as exit status 127.
    if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0 || chdir(options.cwd.c_str()) != 0 ||
        setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(127);
    }
    execve(exe.c_str(), raw.data(), environ);
    _exit(127);
  }
  return pid;
}

// line as ESC[<colour>m[TITL]ESC[0m, a blank, a "2006/01/02 15:04:05" stamp, a blank and the
// message; false for any other line.
bool ParseLogLine(const std::string& line, LogLine& log) {
  // With a two-digit colour, m is 4: the title starts at 6, its closing bracket at 10, the stamp
  // at 16 and the message at 36.
  size_t m = line.find('m');
  if (line.rfind("\x1b[", 0) != 0 || m == std::string::npos || line.compare(m + 1, 1, "[") != 0 ||
      line.compare(m + 6, 6, "]\x1b[0m ") != 0) {
    return false;
  }
  const std::string stamp = "dddd/dd/dd dd:dd:dd ";
  size_t at = m + 12;
  if (line.size() < at + stamp.size()) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    char c = line[at + i];
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != stamp[i]) return false;
  }
  log.title = line.substr(m + 2, 4);
  log.message = line.substr(at + stamp.size());
  return true;
}

}  // namespace

bool Outcome::Logged(const std::string& title, const std::string& message) const {
  for (const auto& l : logs) {
    if (l.title == title && l.message == message) return true;
  }
  return false;
}

std::vector<std::string> Outcome::Messages(const std::string& title) const {
  std::vector<std::string> out;
  for (const auto& l : logs) {
    if (l.title == title) out.push_back(l.message);
  }
  return out;
}

// Order is kept within each list but not between them. If a message spans several lines, its
// continuation lines land in plain, as do empty lines.
Outcome Parse(int status, std::string out) {
  Outcome o;
  o.status = status;
  o.out = std::move(out);
  std::istringstream lines(o.out);
  std::string line;
  while (std::getline(lines, line)) {
    LogLine log;
    if (ParseLogLine(line, log)) {
      o.logs.push_back(log);
    } else {
      o.plain.push_back(line);
    }
  }
  return o;
}

// mkdtemp replaces the X characters in place, so it needs a writable buffer.
CorvaneFolder::CorvaneFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-main-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  exe_ = dir_ + "/corvane";
  fs::copy_file(CORVANE_EXECUTABLE, exe_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
CorvaneFolder::~CorvaneFolder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Outcome CorvaneFolder::Run(const std::vector<std::string>& args, RunOptions options) const {
  return RunAll({args}, std::move(options))[0];
}

std::vector<Outcome> CorvaneFolder::RunAll(const std::vector<std::vector<std::string>>& commands,
                                           RunOptions options) const {
  if (options.cwd.empty()) options.cwd = dir_;
  std::vector<std::pair<pid_t, std::string>> started;
  for (size_t i = 0; i < commands.size(); ++i) {
    // A file per command keeps parallel outputs apart, and no child can block on a full pipe while
    // an earlier one is awaited.
    std::string outPath = dir_ + "/.stdout-" + std::to_string(i);
    int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    started.emplace_back(Spawn(exe_, commands[i], options, fd), outPath);
    close(fd);
  }
  std::vector<Outcome> outcomes;
  for (const auto& [pid, outPath] : started) {
    int status = WaitFor(pid);
    outcomes.push_back(Parse(status, ReadFile(outPath)));
    fs::remove(outPath);
  }
  return outcomes;
}

// The output name is fixed and truncated on opening, so a second launch in the same folder wipes
// what the first wrote.
pid_t CorvaneFolder::Launch() {
  std::string outPath = dir_ + "/.service-stdout";
  int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn(exe_, {}, RunOptions{.cwd = dir_}, fd);
  close(fd);
  return pid;
}

pid_t CorvaneFolder::Start(const std::vector<std::string>& args) const {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = Spawn(exe_, args, RunOptions{.cwd = dir_}, fd);
  close(fd);
  return pid;
}

int CorvaneFolder::Wait(pid_t pid) { return WaitFor(pid); }

std::string CorvaneFolder::OutputSoFar() const { return ReadFile(dir_ + "/.service-stdout"); }

// Waiting comes first, so that the read sees everything the process wrote.
Outcome CorvaneFolder::Finish(pid_t pid) {
  int status = WaitFor(pid);
  return Parse(status, OutputSoFar());
}

// Starts from kDefaultConfig, not from the file on disk, so changes from an earlier call are lost.
// In a merge patch a null removes a key and an array replaces the old one whole.
void CorvaneFolder::Configure(const std::string& members) {
  auto config = nlohmann::json::parse(kDefaultConfig);
  config.merge_patch(nlohmann::json::parse("{" + members + "}"));
  WriteFile(dir_ + "/corvane.json", config.dump() + "\n");
}

// The path matches key_path in kDefaultConfig. The empty passphrase keeps ssh-keygen from
// prompting for one.
void CorvaneFolder::MakeHostKey() {
  fs::create_directories(dir_ + "/key");
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + dir_ + "/key/sftp_rsa' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
}

// Looks at the link itself, so a dangling symbolic link counts as existing; a path that cannot be
// examined counts as absent.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A successful probe is a real connection, closed at once without sending anything, and the server
// under test will see it.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace corvane::main::testing
