#include "ssh/ssh_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::ssh::testkit {

Client::Client(int port, const std::string& user) : session_(ssh_new()), port_(port) {
  bool no = false;
  int strict = 0;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port_);
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
}

Client::~Client() {
  ssh_disconnect(session_);
  ssh_free(session_);
}

bool Client::Connect() { return ssh_connect(session_) == SSH_OK; }

int Client::Password(const std::string& password) {
  return ssh_userauth_password(session_, nullptr, password.c_str());
}

ssh_channel Client::OpenSubsystem(const std::string& name) {
  ssh_channel channel = ssh_channel_new(session_);
  if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, name.c_str()) != SSH_OK) {
    ssh_channel_free(channel);
    return nullptr;
  }
  return channel;
}

void Client::Hangup() {
  int fd = ssh_get_fd(session_);
  if (fd >= 0 && ::shutdown(fd, SHUT_WR) == 0) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ssh_silent_disconnect(session_);
}

std::vector<uint8_t> Client::Exchange(ssh_channel channel, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> received;
  std::vector<uint8_t> buf(64 * 1024);
  size_t sent = 0;
  while (sent < data.size()) {
    size_t n = std::min<size_t>(32 * 1024, data.size() - sent);
    int w = ssh_channel_write(channel, data.data() + sent, static_cast<uint32_t>(n));
    if (w <= 0) return received;
    sent += static_cast<size_t>(w);
    int r;
    while ((r = ssh_channel_read_nonblocking(channel, buf.data(), static_cast<uint32_t>(buf.size()), 0)) > 0) {
      received.insert(received.end(), buf.begin(), buf.begin() + r);
    }
  }
  ssh_channel_send_eof(channel);
  int r;
  while ((r = ssh_channel_read(channel, buf.data(), static_cast<uint32_t>(buf.size()), 0)) > 0) {
    received.insert(received.end(), buf.begin(), buf.begin() + r);
  }
  return received;
}

}  // namespace corvane::ssh::testkit
