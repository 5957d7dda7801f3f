#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace corvane::testing {

// A small HTTP server on 127.0.0.1 on a thread of its own: it takes one request per
// connection, keeps it, and answers with the next status of its list (the last one once the
// list is used up).
class HttpReceiver {
 public:
  struct Request {
    std::string line;     // "POST /hook HTTP/1.1"
    std::string headers;  // as received, lower-cased
    std::string body;
  };

  explicit HttpReceiver(std::deque<int> statuses = {200}) : statuses_(std::move(statuses)) {
    fd_ = ListenOnLoopback(128, port_);
    if (fd_ < 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpReceiver() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits (at most patience) until count requests have come; all of them so far.
  std::vector<Request> WaitFor(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Request req;
      if (read(conn, req)) {
        int status;
        {
          std::lock_guard lock(mu_);
          status = statuses_.front();
          if (statuses_.size() > 1) statuses_.pop_front();
        }
        std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(conn, answer.data(), answer.size());
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(req));
        arrived_.notify_all();
      }
      close(conn);
    }
  }

  // The request's head and its Content-Length bytes of body.
  static bool read(int conn, Request& req) {
    std::string data;
    char buffer[4096];
    size_t end = std::string::npos, length = 0;
    for (;;) {
      if (end != std::string::npos && data.size() >= end + 4 + length) break;
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(conn, buffer, sizeof(buffer));
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = head.find("\r\ncontent-length:");
        length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
        size_t lineEnd = data.find("\r\n");
        req.line = data.substr(0, lineEnd);
        req.headers = head.substr(lineEnd);
      }
    }
    req.body = data.substr(end + 4, length);
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<int> statuses_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace corvane::testing
