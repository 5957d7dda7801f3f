#pragma once

#include <chrono>

#include "base/error.h"
#include "base/result.h"
#include "core/proxy/header.h"

// Taking a PROXY header off an accepted socket before anything else reads it.
namespace corvane::core::proxy {

using Deadline = std::chrono::steady_clock::time_point;

// The connection began with bytes that are no PROXY header.
const Error& ErrNoHeader();
// No whole header arrived in time.
const Error& ErrTimedOut();
// The peer closed or reset the connection before the header ended, or stopFd became readable.
const Error& ErrEnded();

// Reads the header at the start of fd's stream: exactly its bytes, so that what follows is
// left for the SSH transport. Waits until deadline, and ends early when stopFd (a descriptor
// that becomes readable when the wait is to end) does. A malformed header fails with the
// problem the parser names.
Result<Header> Receive(int fd, Deadline deadline, int stopFd);

// Whether the first bytes that arrive on fd by deadline begin like a PROXY header (a prefix
// of either signature, which no SSH client sends). Consumes nothing: a connection that sends
// nothing in time, or sends anything else, is left as it was.
bool Announced(int fd, Deadline deadline, int stopFd);

}  // namespace corvane::core::proxy
