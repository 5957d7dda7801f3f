#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/metrics/metrics.h"
#include "sftp/protocol.h"
#include "sftp/transfer.h"
#include "ssh/requests.h"
#include "ssh/server_conn.h"

namespace corvane::core::sftp {

// One SSH connection after a successful login. It refuses global requests and every channel
// type but "session"; on a session it acknowledges "env", runs the SFTP server confined to the
// login's root for the "sftp" subsystem, and refuses everything else.
class sshServer final : public ssh::ConnHandler {
 public:
  // The handshake and login on an accepted socket, which the connection owns from here on;
  // stopping waker ends a handshake still in progress. With transferLog, each finished file
  // operation of the sessions is logged (TransferRecord). With metrics, the session channels
  // and the SFTP requests are counted there. maxReadLength: the most one SFTP READ returns.
  // While *refuseChannels is true (the server stops), a connection that has had a session
  // channel gets no new channel.
  static Result<std::unique_ptr<sshServer>> sshServerFromConn(int fd, const ssh::ServerConfig& config,
                                                              std::shared_ptr<ssh::Waker> waker = nullptr,
                                                              bool transferLog = false,
                                                              std::shared_ptr<metrics::Metrics> metrics = nullptr,
                                                              uint32_t maxReadLength = corvane::sftp::kMaxReadLength,
                                                              const std::atomic<bool>* refuseChannels = nullptr);

  // Serves the connection's channels until it ends: ssh::EndOfStream() when the client closed
  // the byte stream, another error otherwise.
  Error Wait();

  const ssh::Permissions& GetPermissions() const { return sshConn_->GetPermissions(); }
  const std::string& RemoteAddr() const { return sshConn_->RemoteAddr(); }

  void OnChannelOpen(ssh::ChannelOpen& open) override;
  void OnGlobalRequest(ssh::GlobalRequest& request) override;

 private:
  sshServer(std::unique_ptr<ssh::ServerConn> conn, bool transferLog, std::shared_ptr<metrics::Metrics> metrics,
            uint32_t maxReadLength, const std::atomic<bool>* refuseChannels);

  std::unique_ptr<ssh::ServerConn> sshConn_;
  std::string rootPath_;
  std::string account_;  // the login's user name
  uint32_t maxReadLength_;
  corvane::sftp::TransferObserver transfers_;  // empty without a transfer log
  std::shared_ptr<metrics::Metrics> metrics_;  // null without metrics
  const std::atomic<bool>* refuseChannels_;  // null: never
  bool hadSession_ = false;  // a session channel was opened on the connection
};

}  // namespace corvane::core::sftp
