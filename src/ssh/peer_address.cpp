#include "ssh/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace corvane::ssh {

PeerAddress FormatPeerAddress(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
    return {buf, std::string(buf) + ":" + std::to_string(ntohs(in.sin_port))};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::string port = std::to_string(ntohs(in6.sin6_port));
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof(buf));
      return {buf, std::string(buf) + ":" + port};
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof(buf));
    std::string host = buf;
    // The zone of a link-local address belongs to the text form only: the host is the bare
    // address, which the lockout ledger takes its key from as the operator's commands do.
    std::string zone;
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      zone = "%" + std::string(if_indextoname(in6.sin6_scope_id, name) != nullptr ? name : std::to_string(in6.sin6_scope_id));
    }
    return {host, "[" + host + zone + "]:" + port};
  }
  return {"", ""};
}

Result<PeerAddress> PeerAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::Wrap(Error::FromErrno(errno), "getpeername");
  }
  return FormatPeerAddress(address);
}

}  // namespace corvane::ssh
