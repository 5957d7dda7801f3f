#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.h"

namespace corvane::tools {

// A TCP relay on loopback that makes a long link of a short one: every connection accepted is
// joined to a target port of 127.0.0.1, and the bytes of each direction (and its end of stream)
// are held for a fixed time before they are passed on. Bandwidth is not limited; only the
// delay is added, so what a transfer can keep in flight decides its speed, as over a real link.
struct DelayRelayOptions {
  int targetPort = 0;
  // Each direction's delay: half the round trip.
  std::chrono::microseconds oneWay{0};
  // Bytes held per direction; when they reach it, that side is not read until some went out,
  // so a sender is slowed by TCP rather than buffered without bound.
  size_t heldLimit = size_t{64} << 20;
};

// Relays every connection accepted on listenFd until stopFd becomes readable. Both descriptors
// stay the caller's; every connection still open is closed on return.
Error RunDelayRelay(int listenFd, int stopFd, const DelayRelayOptions& options);

}  // namespace corvane::tools
