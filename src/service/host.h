#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace corvane::service {

// What an external command left behind.
struct CommandResult {
  int exitCode = 0;    // the exit status; 128 + the signal number when a signal ended it
  std::string output;  // standard output and standard error, interleaved
};

// Runs external commands by argument vector. argv[0] without a "/" is looked up in PATH and
// then in the usual system directories (/usr/local/sbin ... /bin), since the administration
// tools live in sbin directories that a user's PATH may lack.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Waits for the command to end. An error only when it could not be started.
  virtual Result<CommandResult> Run(const std::vector<std::string>& argv) = 0;
};

// The real runner: posix_spawn with standard input from /dev/null, the output captured, and
// default signal handling in the child.
class SpawnRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const std::vector<std::string>& argv) override;
};

// Where the integration works: every file it reads or writes is `root` followed by the
// absolute path ("" is the real root), and every command goes through `runner`.
struct Host {
  std::string root;
  std::shared_ptr<CommandRunner> runner;
};

// The machine itself: root "" and a SpawnRunner.
Host SystemHost();

// An error for a non-zero exit status, naming the command and carrying its output; success
// for status 0.
Error CheckExit(const std::vector<std::string>& argv, const CommandResult& result);

// Runs argv; an error when it cannot be started or ends with a non-zero status (CheckExit).
Error RunChecked(CommandRunner& runner, const std::vector<std::string>& argv);

}  // namespace corvane::service
