#pragma once

#include <sys/socket.h>

#include <string>

#include "base/result.h"

namespace corvane::ssh {

// A socket address in the two text forms the server uses.
struct PeerAddress {
  std::string host;  // "192.0.2.7", "2001:db8::1": no zone; an IPv4-mapped IPv6 address in IPv4 form
  std::string text;  // "192.0.2.7:50000", "[2001:db8::1]:50000", "[fe80::1%eth0]:50000"
};

PeerAddress FormatPeerAddress(const sockaddr_storage& address);

// The address of the connected socket's peer.
Result<PeerAddress> PeerAddressOf(int fd);

}  // namespace corvane::ssh
