#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::ssh::testkit {

// A libssh client session to 127.0.0.1 for tests that need control the OpenSSH client does
// not give. Host keys are not checked; no configuration file is read.
class Client {
 public:
  explicit Client(int port, const std::string& user = "alice");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and runs the key exchange; false on failure (see Error()).
  bool Connect();
  // One password attempt: SSH_AUTH_SUCCESS, SSH_AUTH_DENIED or SSH_AUTH_ERROR.
  int Password(const std::string& password);
  // Opens a session channel and asks for the subsystem; null on failure.
  ssh_channel OpenSubsystem(const std::string& name);
  std::string Error() const { return ssh_get_error(session_); }
  // Ends the connection the way a peer that just goes away does: a TCP end of stream, with
  // whatever the server still sends read and dropped, so that closing cannot turn into a reset.
  void Hangup();
  ssh_session Session() const { return session_; }

  // Sends data and reads the echo back, interleaved so that neither window stalls; then sends
  // end-of-data and reads to the end. Returns what was read.
  static std::vector<uint8_t> Exchange(ssh_channel channel, const std::vector<uint8_t>& data);

 private:
  ssh_session session_;
  int port_;
};

// A channel the test owns.
struct ChannelCloser {
  void operator()(ssh_channel_struct* channel) const {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

}  // namespace corvane::ssh::testkit
