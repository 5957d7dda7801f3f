#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::main::testing {

// A log line as the logger writes it: coloured title, time stamp, message.
struct LogLine {
  std::string title;  // "INFO", "ERRO", "DBUG", "FTAL", "WARN"
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// What one run of the executable left on standard output, split into log lines and the
// other (plain) lines, and how it ended.
struct Outcome {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;  // standard output as it came
  std::vector<LogLine> logs;
  std::vector<std::string> plain;

  bool Logged(const std::string& title, const std::string& message) const;
  // The messages logged with this title ("ERRO", "INFO", ...), in order.
  std::vector<std::string> Messages(const std::string& title) const;
};

// How a command is started, beyond its arguments.
struct RunOptions {
  std::string argv0 = "";                // the program name it is given; its absolute path when empty
  std::string cwd = "";                  // where it runs; the folder when empty
  rlim_t fileSizeLimit = RLIM_INFINITY;  // how large its files may grow (RLIMIT_FSIZE)
};

// A fresh temporary folder holding a copy of the built corvane executable, so that its
// configuration, pid file and ledgers land beside it there. Removed at the end.
class CorvaneFolder {
 public:
  CorvaneFolder();
  ~CorvaneFolder();
  CorvaneFolder(const CorvaneFolder&) = delete;
  CorvaneFolder& operator=(const CorvaneFolder&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

  // Runs the executable (by its absolute path, from the folder) with args and waits.
  Outcome Run(const std::vector<std::string>& args, RunOptions options = {}) const;
  // Starts every command at once, then waits for them all; their outcomes in the same order.
  std::vector<Outcome> RunAll(const std::vector<std::vector<std::string>>& commands, RunOptions options = {}) const;
  // Starts the executable with args, its output discarded, and returns at once; Wait gives its
  // exit status (128 + signal when a signal ended it).
  pid_t Start(const std::vector<std::string>& args) const;
  static int Wait(pid_t pid);

  // Starts it with no argument, its standard output going to a file in the folder; Finish
  // waits for it and reads what it wrote.
  pid_t Launch();
  Outcome Finish(pid_t pid);
  // Standard output so far of the launched process.
  std::string OutputSoFar() const;

  // Rewrites corvane.json with the defaults and these changes (JSON text of an object's
  // members, e.g. "\"port\":2200"), creating the file through a first run when needed.
  void Configure(const std::string& members);
  // A host key from ssh-keygen at the default key path.
  void MakeHostKey();

 private:
  std::string dir_, exe_;
};

using corvane::testing::ListDir;
using corvane::testing::ReadFile;
using corvane::testing::WriteFile;
bool FileExists(const std::string& path);

// Messages and plain lines of out.
Outcome Parse(int status, std::string out);

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// True when 127.0.0.1:port accepts a connection.
bool Accepts(int port);
// Polls cond every 20 ms, up to about 20 seconds; the result of the last call.
template <class F>
bool Eventually(F cond);

// The configuration file a first run writes.
inline const std::string kDefaultConfig =
    "{\"debug\":true,\"host\":\"0.0.0.0\",\"key_path\":\"./key/sftp_rsa\",\"max_auth_error\":5,"
    "\"max_auth_tries\":-1,\"max_lock_time\":15,\"port\":2022,\"read_only\":true,"
    "\"time_format\":\"2006/01/02 15:04:05\",\"users\":[]}\n";

}  // namespace corvane::main::testing

#include <chrono>
#include <thread>

template <class F>
bool corvane::main::testing::Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
