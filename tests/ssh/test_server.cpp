#include "ssh/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/loopback.h"

namespace corvane::ssh::testkit {

TestServer::TestServer(ServerConfig config, std::function<std::unique_ptr<ConnHandler>()> makeHandler)
    : config_(std::move(config)), makeHandler_(std::move(makeHandler)) {
  listenFd_ = corvane::testing::ListenOnLoopback(64, port_);
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void TestServer::acceptLoop() {
  while (true) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      Outcome outcome;
      auto conn = ServerConn::Handshake(fd, config_);
      if (!conn.Ok()) {
        outcome.handshake = conn.Error();
      } else {
        outcome.permissions = conn.Value()->GetPermissions();
        outcome.remoteAddr = conn.Value()->RemoteAddr();
        auto handler = makeHandler_();
        outcome.served = conn.Value()->Serve(*handler);
      }
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    });
  }
}

std::vector<TestServer::Outcome> TestServer::WaitOutcomes(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes_.size() >= n; });
  return outcomes_;
}

}  // namespace corvane::ssh::testkit
