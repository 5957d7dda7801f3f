/*
 * Turns a "host:port" text into a listening TCP socket and hands out the connections that arrive
 * on it. Listen splits and checks the text, picks an endpoint from a literal, a resolved name or a
 * wildcard, and passes it to bindAndListen, whose descriptor the new Listener then owns. A failed
 * step of listening comes back as an Error that quotes the address. The Listener keeps its
 * descriptor in an atomic where -1 means closed, so that Close can run in one thread while another
 * waits in Accept.
 */
#include "core/sftp/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "formatter/util/format.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

Error addressError(std::string_view address, std::string_view reason) {
  return Error(Sprintf("listen tcp: address %s: %s", address, reason));
}

// A failed system call of listening on address.
Error callError(std::string_view address, std::string_view call, int code) {
  // The errno value stays the error's code beneath the longer text; Listen compares that code to
  // decide whether to retry with IPv4 alone.
  return Error::WithMessage(Error::FromErrno(code),
                            Sprintf("listen tcp %s: %s: %s", address, call, Error::FromErrno(code).Message()));
}

// Room for a socket address of either family; length is the size of the one actually stored, which
// bind needs.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool dualStack = false;  // an IPv6 wildcard that takes IPv4 clients too
};

Endpoint ipv4(in_addr host, uint16_t port) {
  Endpoint e;
  auto& in = reinterpret_cast<sockaddr_in&>(e.address);
  in.sin_family = AF_INET;
  in.sin_addr = host;
  in.sin_port = htons(port);
  e.length = sizeof(sockaddr_in);
  return e;
}

Endpoint ipv6(const in6_addr& host, uint16_t port, uint32_t scope = 0) {
  Endpoint e;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(e.address);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = host;
  in6.sin6_port = htons(port);
  // A link-local address is ambiguous without its interface, so resolve passes on the scope it was
  // given; literals and the wildcard leave it 0.
  in6.sin6_scope_id = scope;
  e.length = sizeof(sockaddr_in6);
  return e;
}

Result<Endpoint> resolve(std::string_view address, const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error(Sprintf("listen tcp %s: lookup %s: %s", address, host, gai_strerror(rc)));
  // Starts at the first result, so a name with no IPv4 address falls back to the resolver's first
  // choice.
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  Endpoint e;
  if (chosen->ai_family == AF_INET) {
    e = ipv4(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    e = ipv6(in6->sin6_addr, port, in6->sin6_scope_id);
  }
  // The endpoint holds copies of the address by now, so the list can go.
  freeaddrinfo(list);
  return e;
}

Result<int> bindAndListen(std::string_view address, const Endpoint& e) {
  int fd = socket(e.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return callError(address, "socket", errno);
  int on = 1;
  // Lets a restarted server bind its port while connections of the previous run linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (e.address.ss_family == AF_INET6) {
    // Set either way, so that the system's default does not decide: an explicit IPv6 address takes
    // IPv6 clients alone, the dual-stack wildcard takes both.
    int v6only = e.dualStack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    close(fd);
    return callError(address, "bind", code);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    close(fd);
    return callError(address, "listen", code);
  }
  return fd;
}

std::string formatAddress(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
    return Sprintf("%s:%d", buf, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof(buf));
  return Sprintf("[%s]:%d", buf, ntohs(in6.sin6_port));
}

}  // namespace

// Cuts at the last colon: "[::1]:2022" gives "[::1]" and "2022", and the brackets are then
// stripped to "::1". "::::2022" leaves the host ":::", refused for its colons. The port's text is
// not checked here.
Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
    // The bracket must close right before the port's colon; "[::1]x:22" fails here.
    if (end != host.size() - 1) return addressError(address, "missing port in address");
    host = host.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<std::unique_ptr<Listener>> Listen(std::string_view address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts.Ok()) return parts.Error();
  const std::string& host = parts.Value().host;
  const std::string& portText = parts.Value().port;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: "22x" stops early, "-1" does not parse, and "70000" parses but
  // is out of range, which has to be caught before the cast to 16 bits would wrap it. Port 0
  // passes, and the system then picks a free port.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return addressError(address, "invalid port");
  }
  auto p = static_cast<uint16_t>(port);

  in_addr v4{};
  in6_addr v6{};
  Endpoint endpoint;
  bool wildcard = false;
  if (host.empty()) {
    wildcard = true;
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    wildcard = v4.s_addr == htonl(INADDR_ANY);
    endpoint = ipv4(v4, p);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
    endpoint = ipv6(v6, p);
  } else {
    // Neither kind of literal, so a name to look up. An address with a zone, such as
    // "fe80::1%eth0", also lands here, since inet_pton does not take zones.
    Result<Endpoint> resolved = resolve(address, host, p);
    if (!resolved.Ok()) return resolved.Error();
    endpoint = resolved.Value();
  }

  Result<int> fd = Error();
  if (wildcard) {
    // One IPv6 socket for both families; IPv4 alone where IPv6 is not available.
    Endpoint dual = ipv6(in6addr_any, p);
    dual.dualStack = true;
    fd = bindAndListen(address, dual);
    // Just these two codes mean that IPv6 is missing. Others, such as a port already in use, are
    // reported as they are, since IPv4 alone would hide them.
    if (!fd.Ok() && (fd.Error().Code() == EAFNOSUPPORT || fd.Error().Code() == EADDRNOTAVAIL)) {
      fd = bindAndListen(address, ipv4(in_addr{htonl(INADDR_ANY)}, p));
    }
  } else {
    fd = bindAndListen(address, endpoint);
  }
  if (!fd.Ok()) return fd.Error();
  return std::make_unique<Listener>(fd.Value());
}

Listener::~Listener() { Close(); }

Result<int> Listener::Accept() {
  while (true) {
    int fd = accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A connection that was reset while queued, or a signal: nothing to report.
    int code = errno;
    // The retry loads fd_ again, so a Close in the meantime ends the loop with an error on
    // descriptor -1.
    if (code == ECONNABORTED || code == EINTR) continue;
    Error cause = Error::FromErrno(code);
    return Error::WithMessage(cause, Sprintf("accept tcp %s: %s", Addr(), cause.Message()));
  }
}

Error Listener::Close() {
  // The exchange gives the descriptor to one caller alone, so it is closed once even if the
  // destructor follows an explicit Close. Closed() is already true when the shutdown wakes a
  // waiting Accept.
  int fd = fd_.exchange(-1);
  if (fd < 0) return Error("close tcp: use of closed network connection");
  // Shutting the socket down first wakes an accept waiting in another thread.
  shutdown(fd, SHUT_RDWR);
  if (close(fd) != 0) return Error::Wrap(Error::FromErrno(errno), "close tcp");
  return Error();
}

// Asks the kernel, so a listener opened on port 0 shows the port it got. Empty once the listener
// is closed.
std::string Listener::Addr() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return formatAddress(address);
}

}  // namespace corvane::core::sftp
