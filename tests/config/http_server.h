/*
 * Serves one fixed reply over loopback, so that tests can fetch a URL without a network. The
 * constructor listens before it starts the thread, so Url can be used as soon as the object
 * exists. The thread answers connections one after another until the destructor shuts the listener
 * down.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace corvane::config::testing {

// A one-answer HTTP server on 127.0.0.1: every request gets the same status line and body,
// and the connection is closed after it.
class HttpServer {
 public:
  HttpServer(std::string status, std::string body) : status_(std::move(status)), body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes the kernel pick a free one, which getsockname then writes back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    // Joined before the close, because the thread uses listener_ until accept4 fails.
    thread_.join();
    ::close(listener_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    for (;;) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // The search covers what has gathered so far, so a blank line split between two reads is
      // still found.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 " + status_ + "\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + body_;
      for (size_t done = 0; done < reply.size();) {
        ssize_t n = ::write(conn, reply.data() + done, reply.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  std::string status_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::config::testing
