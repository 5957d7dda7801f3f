#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "ssh/requests.h"
#include "ssh/server_config.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// One SSH connection on the server side, owned by one thread: the thread that made it runs
// every libssh call of the connection, every handler, and the continuations of channel tasks.
class ServerConn {
 public:
  struct Impl;

  // Runs the key exchange and authentication (password, public key) on an accepted TCP socket. The
  // connection owns fd from here on, whatever the outcome; a failure closes it. Fails on a
  // protocol error, when the peer leaves before logging in, when it has used up the attempts
  // of config.maxAuthTries or the time of config.loginGraceTime, or when another thread
  // stopped waker; the error's text then carries the login callbacks' latest failure texts.
  // waker: the connection's wake-up descriptor, for a caller that may want to stop it; the
  // connection makes its own when none is given.
  static Result<std::unique_ptr<ServerConn>> Handshake(int fd, const ServerConfig& config,
                                                       std::shared_ptr<Waker> waker = nullptr);

  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // What the login callback granted.
  const Permissions& GetPermissions() const;
  // The peer's address, "host:port" with an IPv6 host in brackets.
  const std::string& RemoteAddr() const;

  // Serves the connection on the calling thread until it ends, passing new channels, global
  // requests and channel requests to handler. Returns EndOfStream() when the peer closed its
  // byte stream, another error otherwise (a disconnect message, a reset, a protocol error, a
  // stop through the waker).
  // Before returning, every channel task has ended. Call it once.
  Error Serve(ConnHandler& handler);

 private:
  explicit ServerConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ssh
