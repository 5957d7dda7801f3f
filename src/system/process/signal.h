#pragma once

#include <cstdint>

#include "base/error.h"

namespace corvane::system::process {

// Sends sig to process pid, but only while that process is alive and runs the very
// executable file that this process runs (/proc/PID/exe and /proc/self/exe name one file): a
// pid file that outlived its process may name another one by now. The check and the signal
// are bound to one process through a pidfd, so that a pid reused in between is never
// signalled. Fails, sending nothing, when the process is gone, cannot be examined (another
// user's), or runs something else.
Error SignalOwnExecutable(int64_t pid, int sig);

}  // namespace corvane::system::process
