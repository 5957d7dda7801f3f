/*
 * Reads a PROXY header from a socket without taking a byte of what follows it. Receive waits for
 * data, peeks at it, lets Parse judge all the bytes so far, then removes only those that belong to
 * the header, until the header is whole or the deadline passes. Announced merely peeks, so Receive
 * can still be called after it. Both wait through WaitReadable, which also gives up when stopFd
 * becomes ready.
 */
#include "core/proxy/receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

namespace corvane::core::proxy {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { kReadable, kTimedOut, kStopped };

Wait WaitReadable(int fd, Deadline deadline, int stopFd) {
  for (;;) {
    // Recomputed each round, so interruptions do not extend the wait. Rounded up, so 0.3 ms left
    // waits 1 ms instead of counting as timed out early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n < 0 && errno != EINTR) return Wait::kStopped;
    if (n <= 0) continue;
    // Checked before fd, so a stop wins when both are ready. poll ignores a negative stopFd, which
    // then never stops the wait.
    if (fds[1].revents != 0) return Wait::kStopped;
    return Wait::kReadable;  // data, an end of stream or an error: the next recv tells
  }
}

// Bytes waiting on fd, up to want, left there (peek) or taken.
ssize_t Recv(int fd, uint8_t* into, size_t want, int flags) {
  ssize_t n;
  while ((n = recv(fd, into, want, flags | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return n;
}

}  // namespace

const Error& ErrNoHeader() {
  static const Error err("no PROXY header");
  return err;
}

const Error& ErrTimedOut() {
  static const Error err("no whole PROXY header in time");
  return err;
}

const Error& ErrEnded() {
  static const Error err("connection ended before the PROXY header did");
  return err;
}

Result<Header> Receive(int fd, Deadline deadline, int stopFd) {
  std::vector<uint8_t> taken;
  std::array<uint8_t, kMaxHeader> peeked;
  for (;;) {
    switch (WaitReadable(fd, deadline, stopFd)) {
      case Wait::kTimedOut:
        return ErrTimedOut();
      case Wait::kStopped:
        return ErrEnded();
      case Wait::kReadable:
        break;
    }
    // Look first: the bytes after the header belong to the SSH transport.
    ssize_t n = Recv(fd, peeked.data(), kMaxHeader - taken.size(), MSG_PEEK);
    // Readiness can prove false by the time of the read; waiting again keeps the deadline in
    // force.
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return ErrEnded();
    // Parse needs the header from its first byte, so the bytes already taken go in front. taken
    // stays below kMaxHeader, as Parse does not call that many bytes incomplete, so the peek asks
    // for at least one.
    std::vector<uint8_t> seen = taken;
    seen.insert(seen.end(), peeked.begin(), peeked.begin() + n);
    Parsed parsed = Parse(seen);
    switch (parsed.status) {
      case Parsed::Status::kNotProxy:
        return ErrNoHeader();
      case Parsed::Status::kMalformed:
        return Error(parsed.problem);
      case Parsed::Status::kIncomplete:
      case Parsed::Status::kHeader:
        break;
    }
    // All of an incomplete header's bytes are its own; of a whole one, only up to its end.
    const size_t take =
        parsed.status == Parsed::Status::kHeader ? parsed.header.length - taken.size() : static_cast<size_t>(n);
    // With 10 bytes taken, 40 peeked and a header of 28, this removes 18 and leaves 22. An
    // incomplete header's bytes must be removed too, or the next wait would return at once for the
    // same bytes.
    if (Recv(fd, peeked.data(), take, 0) != static_cast<ssize_t>(take)) return ErrEnded();
    if (parsed.status == Parsed::Status::kHeader) return parsed.header;
    taken.insert(taken.end(), peeked.begin(), peeked.begin() + static_cast<std::ptrdiff_t>(take));
  }
}

bool Announced(int fd, Deadline deadline, int stopFd) {
  if (WaitReadable(fd, deadline, stopFd) != Wait::kReadable) return false;
  // 16 bytes cover both signatures (6 and 12 bytes). An incomplete or malformed header also counts
  // as announced, so a lone "P" is enough.
  std::array<uint8_t, 16> first;
  ssize_t n = Recv(fd, first.data(), first.size(), MSG_PEEK);
  return n > 0 && Parse(std::span(first.data(), static_cast<size_t>(n))).status != Parsed::Status::kNotProxy;
}

}  // namespace corvane::core::proxy
