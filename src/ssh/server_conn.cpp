#include "ssh/server_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/conn_impl.h"
#include "ssh/errors.h"
#include "ssh/messages.h"
#include "ssh/peer_address.h"
#include "ssh/signer_impl.h"

namespace corvane::ssh {

namespace {

constexpr int kDefaultAuthTries = 6;
constexpr int kReadsPerPump = 16;

// libssh tells a peer's end of stream from other failures only by this text.
constexpr std::string_view kEndOfStreamText = "Socket error: disconnected";

const Error& connectionEndedError() {
  static const Error err("ssh: connection closed");
  return err;
}

ServerConn::Impl& connOf(void* userdata) { return *static_cast<ServerConn::Impl*>(userdata); }

int onPassword(ssh_session, const char* user, const char* password, void* userdata) {
  auto& conn = connOf(userdata);
  if (conn.config.passwordCallback) {
    ConnMetadata meta = conn.meta;
    meta.user = user;
    Result<Permissions> granted = conn.config.passwordCallback(meta, password);
    if (granted.ok()) {
      conn.permissions = std::move(granted.value());
      conn.authenticated = true;
      return SSH_AUTH_SUCCESS;
    }
    conn.authErrors.push_back(granted.error().Message());
  }
  conn.CountAuthFailure();
  return SSH_AUTH_DENIED;
}

int onNone(ssh_session, const char*, void* userdata) {
  auto& conn = connOf(userdata);
  // Clients start with "none" to learn the methods; only a later one counts as a failure.
  if (conn.authFailures > 0) conn.CountAuthFailure();
  return SSH_AUTH_DENIED;
}

int onPublicKey(ssh_session, const char*, ssh_key_struct*, char, void* userdata) {
  connOf(userdata).CountAuthFailure();
  return SSH_AUTH_DENIED;
}

int onMessage(ssh_session, ssh_message message, void* userdata) {
  return DispatchMessage(connOf(userdata), message);
}

void onGlobalRequest(ssh_session, ssh_message message, void* userdata) {
  DispatchGlobalRequest(connOf(userdata), message);
}

// The wake-up descriptor's callback. libssh also polls inside its own calls (a channel write
// flushes through the session's poll), so this may run while Pump is busy: it only notes the
// wake-up, and the main loop pumps again.
int onWake(socket_t, int, void* userdata) {
  auto& conn = connOf(userdata);
  conn.waker->Drain();
  conn.woken = true;
  return 0;
}

}  // namespace

ServerConn::Impl::~Impl() {
  StopChannels();
  channels.clear();
  if (event != nullptr) {
    if (wakerAdded) ssh_event_remove_fd(event, waker->Fd());
    if (session != nullptr) ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  if (session != nullptr) ssh_free(session);  // also closes the socket
}

Error ServerConn::Impl::CheckEnded() {
  if (ended) return ended;
  if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return Error();
  std::string text = ssh_get_error(session);
  ended = text == kEndOfStreamText ? EndOfStream() : Error(text.empty() ? "ssh: connection lost" : text);
  return ended;
}

ChannelState* ServerConn::Impl::FindChannel(ssh_channel channel) {
  for (auto& state : channels) {
    if (state->Handle() == channel) return state.get();
  }
  return nullptr;
}

void ServerConn::Impl::TaskFinished(ChannelState* channel, ChannelFinish finish) {
  {
    std::lock_guard lock(finishedMu);
    finished.emplace_back(channel, std::move(finish));
  }
  waker->Wake();
}

void ServerConn::Impl::Pump() {
  std::vector<std::pair<ChannelState*, ChannelFinish>> done;
  {
    std::lock_guard lock(finishedMu);
    done.swap(finished);
  }
  for (auto& [channel, finish] : done) channel->TaskEnded(std::move(finish));

  // Handlers may open channels while this runs (libssh polls inside writes): go by index.
  for (size_t i = 0; i < channels.size() && !CheckEnded(); ++i) {
    ChannelState& channel = *channels[i];
    channel.Flush();
    channel.DrainHeld();
    channel.RunFinishWhenFlushed();
  }
  if (!CheckEnded()) {
    // Out of the list first: closing polls, and a handler may open a channel meanwhile.
    std::vector<std::unique_ptr<ChannelState>> done;
    for (auto it = channels.begin(); it != channels.end();) {
      if ((*it)->Done()) {
        done.push_back(std::move(*it));
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& channel : done) channel->Release();
  }
  // Last, as every libssh call above may have read more data for any channel.
  for (auto& channel : channels) channel->Publish();
}

void ServerConn::Impl::StopChannels() {
  for (auto& channel : channels) channel->Abandon(connectionEndedError());
  std::lock_guard lock(finishedMu);
  finished.clear();
}

void ServerConn::Impl::CountAuthFailure() { ++authFailures; }

Error ServerConn::Impl::HandshakeError(const std::string& cause) const {
  if (authErrors.empty()) return Error(cause);
  std::string text = cause + " (failed logins:";
  for (const auto& err : authErrors) text += " " + err + ";";
  text.back() = ')';
  return Error(text);
}

ServerConn::ServerConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConn::~ServerConn() = default;

const Permissions& ServerConn::GetPermissions() const { return impl_->permissions; }
const std::string& ServerConn::RemoteAddr() const { return impl_->meta.remoteAddr; }

Result<std::unique_ptr<ServerConn>> ServerConn::Handshake(int fd, const ServerConfig& config) {
  Result<PeerAddress> peer = PeerAddressOf(fd);
  if (!peer.ok() || config.hostKey == nullptr) {
    close(fd);
    return peer.ok() ? Error("ssh: no host key") : peer.error();
  }
  Result<std::shared_ptr<Waker>> waker = Waker::New();
  if (!waker.ok()) {
    close(fd);
    return waker.error();
  }

  // Replies are small packets written as they are ready; Nagle's algorithm would hold each one
  // back until the client acknowledged the previous, which with its delayed acknowledgements
  // stalls a client that waits for replies before it sends more.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  c.config = config;
  c.meta.remoteAddr = peer.value().text;
  c.meta.remoteHost = peer.value().host;
  c.authLimit = config.maxAuthTries < 0 ? 0 : config.maxAuthTries == 0 ? kDefaultAuthTries : config.maxAuthTries;
  c.waker = std::move(waker.value());
  c.session = ssh_new();
  if (c.session == nullptr) {
    close(fd);
    return Error("ssh: out of memory");
  }
  if (config.hostKey->impl().AcceptInto(c.session, fd) != SSH_OK) {
    Error err(ssh_get_error(c.session));
    if (ssh_get_fd(c.session) != fd) close(fd);
    return err;
  }

  ssh_callbacks_init(&c.serverCallbacks);
  c.serverCallbacks.userdata = &c;
  c.serverCallbacks.auth_password_function = onPassword;
  c.serverCallbacks.auth_none_function = onNone;
  c.serverCallbacks.auth_pubkey_function = onPublicKey;
  ssh_set_server_callbacks(c.session, &c.serverCallbacks);
  ssh_callbacks_init(&c.callbacks);
  c.callbacks.userdata = &c;
  c.callbacks.global_request_function = onGlobalRequest;
  ssh_set_callbacks(c.session, &c.callbacks);
  ssh_set_message_callback(c.session, onMessage, &c);
  ssh_set_auth_methods(c.session, SSH_AUTH_METHOD_PASSWORD);

  if (ssh_handle_key_exchange(c.session) != SSH_OK) {
    Error err = c.CheckEnded();
    return err ? err : Error(ssh_get_error(c.session));
  }

  c.event = ssh_event_new();
  if (c.event == nullptr || ssh_event_add_session(c.event, c.session) != SSH_OK) {
    return Error("ssh: cannot poll the session");
  }
  if (ssh_event_add_fd(c.event, c.waker->Fd(), POLLIN, onWake, &c) != SSH_OK) {
    return Error("ssh: cannot poll the wake-up descriptor");
  }
  c.wakerAdded = true;

  while (!c.authenticated) {
    if (c.authLimit > 0 && c.authFailures >= c.authLimit) {
      ssh_disconnect(c.session);
      return c.HandshakeError("ssh: too many authentication failures");
    }
    int rc = ssh_event_dopoll(c.event, -1);
    if (Error err = c.CheckEnded()) return c.HandshakeError(err.Message());
    if (rc == SSH_ERROR) return c.HandshakeError("ssh: poll failed");
  }
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(impl)));
}

Error ServerConn::Serve(ConnHandler& handler) {
  Impl& c = *impl_;
  c.handler = &handler;
  // From here on libssh calls return instead of waiting; the poll below does the waiting.
  ssh_set_blocking(c.session, 0);
  c.Pump();
  while (!c.CheckEnded()) {
    if (ssh_event_dopoll(c.event, -1) == SSH_ERROR && !c.CheckEnded()) {
      c.ended = Error("ssh: poll failed");
      break;
    }
    // libssh reads the socket 4 KiB per poll: while channel data keeps coming, take what is
    // ready already before pumping, so that a burst wakes the task once rather than per read.
    for (int i = 0; i < kReadsPerPump && c.fed && !c.CheckEnded(); ++i) {
      c.fed = false;
      if (ssh_event_dopoll(c.event, 0) != SSH_OK) break;
    }
    do {
      c.woken = false;
      c.Pump();
    } while (c.woken && !c.CheckEnded());
    c.fed = false;
  }
  c.StopChannels();
  c.handler = nullptr;
  return c.ended;
}

}  // namespace corvane::ssh
