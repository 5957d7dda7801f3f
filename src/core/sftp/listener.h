#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::core::sftp {

// A listening TCP socket.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's socket, which the caller then owns. Fails once the listener is
  // closed, and on resource shortages (the caller decides whether to try again).
  Result<int> Accept();
  // Closes the listener; an Accept waiting in another thread returns with an error.
  Error Close();
  bool Closed() const { return fd_.load() < 0; }
  // The bound address, "host:port" with an IPv6 host in brackets.
  std::string Addr() const;

 private:
  std::atomic<int> fd_;
};

// The parts of "host:port": an IPv4 literal, a host name, or a bracketed IPv6 literal such as
// "[::1]:2022". An unbracketed host with a colon, like "::::2022", is malformed.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// Listens on address (see SplitHostPort). A host name is resolved, an IPv4 address preferred.
// The wildcard hosts "", "0.0.0.0" and "[::]" listen on every address, IPv6 included where the
// system offers dual-stack sockets. Errors read like "listen tcp 0.0.0.0:2022: bind: address
// already in use".
Result<std::unique_ptr<Listener>> Listen(std::string_view address);

}  // namespace corvane::core::sftp
