/*
 * Resolves the address for both IPv4 and IPv6 and tries the results in order until one accepts;
 * every socket opened is closed within its own pass.
 */
#include "main/probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/sftp/listener.h"

namespace corvane::main {

bool CanConnect(std::string_view address) {
  auto parts = core::sftp::SplitHostPort(address);
  if (!parts.Ok()) return false;
  const std::string& host = parts.Value().host;
  const std::string& port = parts.Value().port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host, as in ":22", goes in as null, which without AI_PASSIVE resolves to the loopback
  // address.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace corvane::main
