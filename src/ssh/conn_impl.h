#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ssh/channel_state.h"
#include "ssh/key_gate.h"
#include "ssh/server_conn.h"
#include "ssh/task_outcomes.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// Everything of one connection. Only the connection thread touches it; channel tasks leave
// their outcomes in `outcomes`, which they share.
struct ServerConn::Impl {
  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Takes over the accepted socket fd (closing it on failure too), wires the callbacks and
  // the poll; the wake-up descriptor is waker, or a new one.
  Error Open(int fd, const ServerConfig& config, std::shared_ptr<Waker> waker);
  // Key exchange and authentication, until a login succeeds or the connection has to end.
  Error LogIn();
  // LogIn's work, while the key gate watches.
  Error awaitLogin();

  // The first failure of the session, once libssh reports one; EndOfStream() when the peer
  // closed its byte stream.
  Error CheckEnded();
  // libssh's last error text, safe to log, or fallback when there is none.
  Error SessionError(std::string_view fallback) const;
  // True while libssh holds bytes that the socket does not take yet (it tries once more, without
  // waiting); the poll wakes once the socket takes more. (Its poll flags say "write pending" from
  // every write until the next poll, whether or not anything is left.)
  bool OutputPending() const { return ssh_blocking_flush(session, 0) == SSH_AGAIN; }
  // One round of work after a poll: finished tasks, outbound packets, inbound bytes that
  // waited for room, finished and closed channels.
  void Pump();
  // How long the poll may wait for the socket: for ever, unless a channel's pace wants a look.
  int PollTimeout() const;
  // The connection ended: fails every stream and waits for every task.
  void StopChannels();
  // Hands the outcomes of the tasks that ended to their channels.
  void takeFinished();

  ChannelState* FindChannel(ssh_channel channel);
  // Authentication.
  void CountAuthFailure();
  // Keeps a login callback's failure text for the handshake error.
  void NoteAuthError(std::string text);
  Error HandshakeError(const std::string& cause) const;

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::shared_ptr<Waker> waker;
  bool wakerAdded = false;
  bool sessionAdded = false;
  bool woken = false;
  bool fed = false;  // channel data arrived since the flag was cleared

  ServerConfig config;
  ConnMetadata meta;
  Permissions permissions;
  bool authenticated = false;
  int authFailures = 0;
  int authLimit = 0;  // 0: none
  size_t authErrorCount = 0;
  std::deque<std::string> lastAuthErrors;  // the latest few
  std::optional<KeyGate> keyGate;          // while LogIn runs

  ssh_server_callbacks_struct serverCallbacks{};
  ssh_callbacks_struct callbacks{};
  ConnHandler* handler = nullptr;
  Error ended;

  std::vector<std::unique_ptr<ChannelState>> channels;
  std::shared_ptr<TaskOutcomes> outcomes;  // made with the waker
};

}  // namespace corvane::ssh
