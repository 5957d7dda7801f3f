/*
 * Runs the server as a child process for the tests and acts as its client. A ServerProcess picks a
 * port and links the binary into its own directory; the config and key are written there before
 * Start forks, and Start then watches the log file until the server reports that it serves. pid_
 * is the state that ties the calls together: it is positive while a child is unreaped and goes
 * back to -1 once Start, Stop or WaitExit has collected it. The free functions reach the server by
 * port alone, through the sftp command or through plain TCP sockets.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "formatter/util/value.h"

namespace corvane::core::sftp::testkit {

namespace fs = std::filesystem;
using ssh::testkit::ReadFile;
using ssh::testkit::RunCommand;

namespace {

// Bounds Start, WaitExit and WaitForLog, which poll every 20 ms and so return soon after the event
// they wait for.
constexpr auto kPatience = std::chrono::seconds(30);

std::string serveBinary() {
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  if (build == nullptr) throw std::runtime_error("CORVANE_BUILD_DIR is not set");
  return std::string(build) + "/tests/core/sftp/corvane-serve";
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGTERM (15) gives
// 143, so a killed server never looks like one that ended with 0.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname reads the choice back, and the socket is
// closed so that the server can bind the port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess() : port_(FreePort()) {
  fs::create_symlink(serveBinary(), Dir() / "corvane-serve");
  fs::create_directories(DataDir());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop();
}

void ServerProcess::WriteConfig(const nlohmann::json& overrides) {
  nlohmann::json config = {
      {"debug", true},
      {"host", "127.0.0.1"},
      {"port", port_},
      {"users",
       {{{"name", "alice"}, {"pass", formatter::util::Md5("right")}, {"root", DataDir().string()}, {"enabled", true}},
        {{"name", "carol"}, {"pass", formatter::util::Md5("pw")}, {"root", DataDir().string()}, {"enabled", false}}}},
  };
  // Replaces whole top-level keys: an override of "users" drops both default accounts instead of
  // adding to them.
  config.update(overrides);
  std::ofstream(Dir() / "corvane.json") << config.dump();
}

void ServerProcess::MakeKey(const std::string& keygenArgs) {
  fs::create_directories(Dir() / "key");
  std::string file = (Dir() / "key" / "sftp_rsa").string();
  // ssh-keygen asks before it overwrites a file, so an earlier key has to go first.
  fs::remove(file);
  // Without -N, ssh-keygen would prompt for a passphrase; an empty one is supplied unless the
  // caller's arguments bring their own.
  std::string passphrase = keygenArgs.find("-N ") == std::string::npos ? "-N '' " : "";
  if (RunCommand("ssh-keygen -q " + passphrase + "-C '' -f '" + file + "' " + keygenArgs + " >/dev/null 2>&1") != 0) {
    throw std::runtime_error("ssh-keygen failed");
  }
}

void ServerProcess::WriteKey(const std::string& text) {
  fs::create_directories(Dir() / "key");
  std::ofstream(Dir() / "key" / "sftp_rsa") << text;
}

bool ServerProcess::Start() {
  std::string program = (Dir() / "corvane-serve").string();
  std::string log = (Dir() / "out.log").string();
  // A start after a stop must not find the line of the run before.
  fs::remove(log);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // Set in the child only, so the test process keeps its own limit; soft and hard are equal, so
    // the server can't raise its soft limit past it.
    if (descriptorLimit_ > 0) {
      rlimit limit{descriptorLimit_, descriptorLimit_};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test, and Start finds status 127 in the parent.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find("corvane-serve is started!") != std::string::npos) return true;
    int raw;
    // Notices a server that ended before reporting, without waiting out the deadline. Its status
    // is kept in exitStatus_, which Stop and WaitExit return from then on.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = statusOf(raw);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the child still runs and pid_ stays set, so Stop or the destructor can still end
  // it.
  return false;
}

// Blocks until the child has ended, however long its shutdown takes; with no child left it sends
// no signal and returns the stored status.
int ServerProcess::Stop() {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, SIGTERM);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  return statusOf(raw);
}

int ServerProcess::WaitExit() {
  if (pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      return statusOf(raw);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process is left running with pid_ set, so a later Stop still reaches it.
  return -1;
}

// Call it before anything creates log in Dir(): the link can't replace an existing entry, and the
// call throws.
void ServerProcess::ShareLockoutFolder(const fs::path& folder) const {
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, Dir() / "log");
}

namespace {

// Uses the error_code overloads because the process may end during the walk: a folder that can't
// be opened counts as 0, and a failure midway ends the count there.
size_t Entries(const std::filesystem::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// count() once it has stayed the same for a second and a half (at most 20 s).
size_t Settled(const std::function<size_t()>& count) {
  size_t last = count();
  auto since = std::chrono::steady_clock::now();
  // 200 rounds of 100 ms make the 20 s limit. Each change restarts the 1.5 s wait: with counts 5,
  // 5, 7 and then 7 throughout, it returns 7 about 1.5 s after the first 7. At the limit the
  // latest count is returned, settled or not.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(1500)) {
      break;
    }
  }
  return last;
}

}  // namespace

// Linux lists one entry per thread under task; once the child is reaped, pid_ is -1, the path
// doesn't exist and the result is 0.
size_t ServerProcess::Threads() const { return Entries("/proc/" + std::to_string(pid_) + "/task"); }

size_t ServerProcess::SettledThreads() const {
  return Settled([this] { return Threads(); });
}

size_t ServerProcess::SettledDescriptors() const {
  return Settled([this] { return Entries("/proc/" + std::to_string(pid_) + "/fd"); });
}

std::string ServerProcess::Log() const { return ReadFile(Dir() / "out.log"); }

int ServerProcess::Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool ServerProcess::WaitForLog(const std::string& text, int count) const {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Counts over the whole log, so lines written before the call count too; Start removes the old
    // log, which keeps earlier runs out.
    if (Count(Log(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Runs sftp from the address `from` with these words before its options on the batch
// commands; its exit status.
int runSftp(const std::string& prefix, const std::string& options, int port, const std::string& user,
            const std::string& batch, std::string* output, const std::string& from = "127.0.0.1") {
  ssh::testkit::TempDir dir;
  fs::path batchFile = dir / "batch";
  fs::path outFile = dir / "out";
  std::ofstream(batchFile) << batch;
  // The caller's options stand before -b for a reason: ssh keeps the first value given for an
  // option, and -b adds a BatchMode=yes that would forbid the password prompt. The host key isn't
  // checked or remembered, since the tests' servers make their own keys.
  std::string command = prefix + " sftp -q -F none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " +
                        "-o BindAddress=" + from + " " + options + " -P " + std::to_string(port) + " -b '" +
                        batchFile.string() + "' '" + user + "@127.0.0.1' > '" + outFile.string() + "' 2>&1";
  int status = RunCommand(command);
  if (output != nullptr) *output = ReadFile(outFile);
  return status;
}

}  // namespace

// A password login through sshpass, the one way sftp is given.
constexpr const char* kPasswordOnly =
    "-o BatchMode=no -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1";

int Sftp(int port, const std::string& user, const std::string& password, const std::string& batch, std::string* output,
         const std::string& from) {
  // sshpass -e takes the password from SSHPASS, and timeout ends a client that hangs after 300 s.
  return runSftp("SSHPASS='" + password + "' timeout 300 sshpass -e", kPasswordOnly, port, user, batch, output, from);
}

int SftpAtRate(int port, const std::string& user, const std::string& password, const std::string& batch,
               int kbitPerSecond, std::string* output) {
  // The unit is kilobits: 80000 is about 10 MB a second, so 200 MiB takes some 20 s.
  return runSftp("SSHPASS='" + password + "' timeout 300 sshpass -e",
                 "-l " + std::to_string(kbitPerSecond) + " " + kPasswordOnly, port, user, batch, output);
}

int SftpWithKeys(int port, const std::string& user, const std::vector<std::string>& keyFiles, const std::string& batch,
                 std::string* output) {
  // BatchMode=yes makes a refused key fail the run instead of leaving it waiting at a prompt.
  std::string options = "-o BatchMode=yes -o PreferredAuthentications=publickey -o IdentitiesOnly=yes";
  for (const std::string& file : keyFiles) options += " -i '" + file + "'";
  return runSftp("timeout 300", options, port, user, batch, output);
}

system::file::UniqueFd ConnectFrom(const char* source, int port) {
  // Close-on-exec keeps the descriptor out of programs started later, where a copy would hold the
  // connection open after the test closed its own.
  system::file::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  // The source port stays 0, so the kernel picks one; only the address is fixed, and that is what
  // the server sees as its peer.
  EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << source;
  return fd;
}

bool ClosedByServer(const system::file::UniqueFd& fd, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  char buf[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.Get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which works out the time
    // left anew.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd.Get(), buf, sizeof(buf), 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as ended.
    // Received data is dropped and the wait goes on.
    if (n <= 0) return true;
  }
}

void Send(const system::file::UniqueFd& fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that would kill the test program.
  ASSERT_EQ(send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace corvane::core::sftp::testkit
