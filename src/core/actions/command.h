#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::core::actions {

// The most of each of a command's outputs that is kept; the rest is read and dropped, so that
// the command never blocks on a full pipe.
inline constexpr size_t kOutputKept = 4096;

// How a command's run ended.
struct CommandOutcome {
  enum class End { kExited, kSignalled, kTimedOut, kStopped } end = End::kExited;
  int code = 0;  // kExited: the exit status; kSignalled: the signal's number
  std::string out, err;  // the first kOutputKept bytes of its standard output and error
  size_t outBytes = 0, errBytes = 0;  // the bytes it wrote to each
};

// Runs argv (argv[0] an absolute path, executed as it is: no shell, no search) with exactly
// env as its environment, in the executable's folder, in a process group of its own, with
// standard input from /dev/null and every other descriptor of the server closed. Returns when
// it has ended; past timeout, or once *stop is true, its whole process group is killed
// (SIGKILL) and waited for. Fails when it cannot be started.
Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

}  // namespace corvane::core::actions
