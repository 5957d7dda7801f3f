/*
 * Turns the exceptions that a failing std::thread constructor throws into Error values that name
 * the thread's purpose, and lets a predicate set by a test force that failure first.
 */
#include "system/thread/thread.h"

#include <cerrno>
#include <mutex>
#include <system_error>

namespace corvane::system::thread {

namespace {

std::mutex faultMu;
std::function<bool(std::string_view)> fault;

bool faulted(std::string_view purpose) {
  std::lock_guard lock(faultMu);
  // An empty function tests false, so no purpose is picked. The predicate runs under faultMu and
  // must not call Start or SetStartFault.
  return fault && fault(purpose);
}

}  // namespace

Result<std::thread> Start(std::string_view purpose, std::function<void()> fn) {
  const std::string what = "cannot start a thread (" + std::string(purpose) + ")";
  if (faulted(purpose)) return Error::Wrap(Error::FromErrno(EAGAIN), what);
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::Wrap(Error::FromErrno(e.code().value()), what);
  } catch (const std::bad_alloc&) {
    return Error::Wrap(Error::FromErrno(ENOMEM), what);
  }
}

void SetStartFault(std::function<bool(std::string_view purpose)> pick) {
  std::lock_guard lock(faultMu);
  fault = std::move(pick);
}

}  // namespace corvane::system::thread
