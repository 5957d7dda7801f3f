#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ssh/server_conn.h"

namespace corvane::ssh::testkit {

// A server on 127.0.0.1 that runs every accepted connection on a thread of its own: the
// handshake, then Serve with a handler made for it.
class TestServer {
 public:
  struct Outcome {
    Error handshake;  // failure of the handshake, if any
    Error served;     // what Serve returned
    Permissions permissions;
    std::string remoteAddr;
  };

  TestServer(ServerConfig config, std::function<std::unique_ptr<ConnHandler>()> makeHandler);
  // Stops accepting and waits for the connections, which end as their clients leave.
  ~TestServer();

  int Port() const { return port_; }
  // Waits (at most 30 s) until n connections have ended, and returns the outcomes so far.
  std::vector<Outcome> WaitOutcomes(size_t n);

 private:
  void acceptLoop();

  ServerConfig config_;
  std::function<std::unique_ptr<ConnHandler>()> makeHandler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<Outcome> outcomes_;
};

}  // namespace corvane::ssh::testkit
