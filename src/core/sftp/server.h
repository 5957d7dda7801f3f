#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/actions/pool.h"
#include "core/metrics/metrics.h"
#include "core/sftp/account_rules.h"
#include "sftp/protocol.h"
#include "sftp/transfer.h"
#include "ssh/requests.h"
#include "ssh/server_conn.h"

namespace corvane::core::sftp {

// What the sessions of a connection are served with.
struct SessionSettings {
  bool transferLog = false;  // each finished file operation is logged (TransferRecord)
  std::shared_ptr<metrics::Metrics> metrics;  // null: session channels and requests are not counted
  uint32_t maxReadLength = corvane::sftp::kMaxReadLength;  // the most one SFTP READ returns
  // While *refuseChannels is true (the server stops), a connection that has had a session
  // channel gets no new channel. Null: never.
  const std::atomic<bool>* refuseChannels = nullptr;
  // The rules of the logged-in account, by its name and root, asked as each session starts so
  // that a session after a reload has the reloaded ones. Null: every right, no quota.
  std::function<AccountRules(const std::string& name, const std::string& root)> rulesFor;
  // Told of the sessions' file operations and refused requests; null: no actions are called
  // for them.
  actions::Actions* actions = nullptr;
};

// One SSH connection after a successful login. It refuses global requests and every channel
// type but "session"; on a session it acknowledges "env", runs the SFTP server confined to the
// login's root for the "sftp" subsystem, and refuses everything else.
class sshServer final : public ssh::ConnHandler {
 public:
  // The handshake and login on an accepted socket, which the connection owns from here on;
  // stopping waker ends a handshake still in progress.
  static Result<std::unique_ptr<sshServer>> sshServerFromConn(int fd, const ssh::ServerConfig& config,
                                                              std::shared_ptr<ssh::Waker> waker = nullptr,
                                                              SessionSettings sessions = {});

  // Serves the connection's channels until it ends: ssh::EndOfStream() when the client closed
  // the byte stream, another error otherwise.
  Error Wait();

  const ssh::Permissions& GetPermissions() const { return sshConn_->GetPermissions(); }
  const std::string& RemoteAddr() const { return sshConn_->RemoteAddr(); }

  void OnChannelOpen(ssh::ChannelOpen& open) override;
  void OnGlobalRequest(ssh::GlobalRequest& request) override;

 private:
  sshServer(std::unique_ptr<ssh::ServerConn> conn, SessionSettings sessions);

  std::unique_ptr<ssh::ServerConn> sshConn_;
  std::string rootPath_;
  std::string account_;  // the login's user name
  SessionSettings sessions_;
  // Empty without a transfer log or actions.
  corvane::sftp::TransferObserver transfers_;
  // The metrics and the actions; null without either.
  std::shared_ptr<corvane::sftp::RequestObserver> requests_;
  bool hadSession_ = false;  // a session channel was opened on the connection
};

}  // namespace corvane::core::sftp
