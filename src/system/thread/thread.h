#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace corvane::system::thread {

// Starts fn on a new thread. When the system cannot start one (out of memory, or of the
// threads a user may have), the failure is an error value instead of an exception, so that
// only the caller's own work fails: one session or one connection, never the process.
// purpose names the thread's job ("sftp worker", "ssh channel", …) for the fault hook below.
Result<std::thread> Start(std::string_view purpose, std::function<void()> fn);

// For tests: while set, a Start whose purpose the predicate picks fails as if the system had
// no thread to give (EAGAIN). Pass an empty function to clear it.
void SetStartFault(std::function<bool(std::string_view purpose)> pick);

}  // namespace corvane::system::thread
