#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh/test_support.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp::testkit {

// corvane-serve as a real process in a directory of its own (reached through a symbolic link,
// so that the directory is its working path), with its output in a log file.
class ServerProcess {
 public:
  ServerProcess();
  // Stops the process if it still runs.
  ~ServerProcess();

  std::filesystem::path Dir() const { return dir_.path(); }
  // corvane.json: the defaults of the tests (debug, 127.0.0.1, a free port, the accounts
  // alice/right with root Dir()/data and disabled carol/pw) with overrides merged in.
  void WriteConfig(const nlohmann::json& overrides = nlohmann::json::object());
  // key/sftp_rsa from ssh-keygen arguments, or the given text.
  void MakeKey(const std::string& keygenArgs);
  void WriteKey(const std::string& text);
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::filesystem::path DataDir() const { return Dir() / "data"; }
  // Makes the lockout folder (log/ beside the executable) a link to folder, as servers that
  // share one lockout folder have it.
  void ShareLockoutFolder(const std::filesystem::path& folder) const;

  // The hard limit on descriptors that the process starts with (0: the test's own).
  void LimitDescriptors(unsigned limit) { descriptorLimit_ = limit; }
  // Starts the process; true once it reports that it serves, false when it ended first.
  bool Start();
  // SIGTERM, then its exit status.
  int Stop();
  // Waits for the process to end by itself (at most 30 s); its exit status, -1 on timeout.
  int WaitExit();

  // The number of threads of the running process.
  size_t Threads() const;
  // The number of threads, and of open descriptors, once it has stayed the same for a second
  // and a half (at most 20 s): what the process keeps, counted against what it had before,
  // which a sanitizer's runtime may add threads to at any time up to the first connection.
  size_t SettledThreads() const;
  size_t SettledDescriptors() const;

  std::string Log() const;
  // Waits (at most 30 s) until the log holds text at least count times.
  bool WaitForLog(const std::string& text, int count = 1) const;
  static int Count(const std::string& haystack, const std::string& needle);

 private:
  ssh::testkit::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;  // once the process ended
  unsigned descriptorLimit_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Runs the OpenSSH sftp client with a password through sshpass on the batch commands, from the
// loopback address from to 127.0.0.1:port; returns its exit status and puts its output into
// output.
int Sftp(int port, const std::string& user, const std::string& password, const std::string& batch,
         std::string* output = nullptr, const std::string& from = "127.0.0.1");

// Sftp with each direction's rate limited to kbitPerSecond (sftp -l).
int SftpAtRate(int port, const std::string& user, const std::string& password, const std::string& batch,
               int kbitPerSecond, std::string* output = nullptr);

// A TCP connection to 127.0.0.1:port from the loopback address source.
system::file::UniqueFd ConnectFrom(const char* source, int port);
// True when the server ends the connection within patience (whatever it sent before).
bool ClosedByServer(const system::file::UniqueFd& fd, std::chrono::milliseconds patience);
void Send(const system::file::UniqueFd& fd, const std::string& bytes);

// Runs the OpenSSH sftp client with public keys only, offered in the order given (-i each, with
// IdentitiesOnly=yes); returns its exit status and puts its output into output.
int SftpWithKeys(int port, const std::string& user, const std::vector<std::string>& keyFiles, const std::string& batch,
                 std::string* output = nullptr);

}  // namespace corvane::core::sftp::testkit
