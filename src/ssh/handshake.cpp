// The start of a connection: the socket handed to libssh, the callbacks that decide logins,
// then key exchange and authentication in one poll loop that the login time limit and a stop
// from another thread can end.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "ssh/conn_impl.h"
#include "ssh/messages.h"
#include "ssh/peer_address.h"
#include "ssh/public_key_impl.h"
#include "ssh/signer_impl.h"
#include "system/file/unique_fd.h"

namespace corvane::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using system::file::UniqueFd;

constexpr int kDefaultAuthTries = 6;
// The signature algorithms that user keys may log in with.
constexpr char kUserKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

ServerConn::Impl& connOf(void* userdata) { return *static_cast<ServerConn::Impl*>(userdata); }

int onPassword(ssh_session, const char* user, const char* password, void* userdata) {
  auto& conn = connOf(userdata);
  if (conn.config.passwordCallback) {
    ConnMetadata meta = conn.meta;
    meta.user = user;
    Result<Permissions> granted = conn.config.passwordCallback(meta, password);
    if (granted.Ok()) {
      conn.permissions = std::move(granted.Value());
      conn.authenticated = true;
      return SSH_AUTH_SUCCESS;
    }
    conn.NoteAuthError(granted.Error().Message());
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

KeyProof proofOf(char signatureState) {
  switch (signatureState) {
    case SSH_PUBLICKEY_STATE_NONE: return KeyProof::kOffered;
    case SSH_PUBLICKEY_STATE_VALID: return KeyProof::kSigned;
    default: return KeyProof::kBadSignature;
  }
}

// libssh answers a success for an unsigned request with "key would do" (PK_OK), and for a
// signed one, whatever its signature state, with a login: only a verified signature may get it.
int onPublicKey(ssh_session, const char* user, ssh_key_struct* pubkey, char signatureState, void* userdata) {
  auto& conn = connOf(userdata);
  if (!conn.config.publicKeyCallback) {
    // Not a method this server offers: an attempt like any other failed one.
    conn.CountAuthFailure();
    return SSH_AUTH_DENIED;
  }
  Result<PublicKey> key = PublicKeyOf(pubkey);
  if (!key.Ok()) return SSH_AUTH_DENIED;
  // Past the bound, or a key too large to log in: answered without asking, so no ledger is read.
  if (conn.keyGate->Exhausted() || KeyBits(key.Value()) > kMaxRsaBits) return SSH_AUTH_DENIED;
  ConnMetadata meta = conn.meta;
  meta.user = user;
  KeyProof proof = proofOf(signatureState);
  KeyAnswer answer = conn.config.publicKeyCallback(meta, key.Value(), proof);
  switch (answer.kind) {
    case KeyAnswer::Kind::kPassOver: return SSH_AUTH_DENIED;
    case KeyAnswer::Kind::kRefuse:
      conn.NoteAuthError(std::move(answer.refusal));
      conn.CountAuthFailure();
      return SSH_AUTH_DENIED;
    case KeyAnswer::Kind::kAccept:
      if (proof == KeyProof::kOffered) {
        conn.keyGate->Accepted();
        return SSH_AUTH_SUCCESS;
      }
      if (proof != KeyProof::kSigned) return SSH_AUTH_DENIED;
      conn.permissions = std::move(answer.permissions);
      conn.permissions.key = std::move(key.Value());
      conn.authenticated = true;
      return SSH_AUTH_SUCCESS;
  }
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

Error ServerConn::Impl::Open(int fd, const ServerConfig& serverConfig, std::shared_ptr<Waker> connWaker) {
  UniqueFd socket(fd);
  Result<PeerAddress> peer = serverConfig.client ? *serverConfig.client : PeerAddressOf(fd);
  if (!peer.Ok()) return peer.Error();
  if (serverConfig.hostKey == nullptr) return Error("ssh: no host key");
  if (connWaker == nullptr) {
    Result<std::shared_ptr<Waker>> made = Waker::New();
    if (!made.Ok()) return made.Error();
    connWaker = std::move(made.Value());
  }
  // Replies are small packets written as they are ready; Nagle's algorithm would hold each one
  // back until the client acknowledged the previous, which with its delayed acknowledgements
  // stalls a client that waits for replies before it sends more.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  config = serverConfig;
  meta.remoteAddr = peer.Value().text;
  meta.remoteHost = peer.Value().host;
  authLimit = config.maxAuthTries < 0 ? 0 : config.maxAuthTries == 0 ? kDefaultAuthTries : config.maxAuthTries;
  waker = std::move(connWaker);
  outcomes = std::make_shared<TaskOutcomes>(waker);
  session = ssh_new();
  if (session == nullptr) return Error("ssh: out of memory");
  if (config.hostKey->impl().AcceptInto(session, fd) != SSH_OK) return SessionError("ssh: cannot accept");
  socket.Release();  // the session closes it from here on

  ssh_callbacks_init(&serverCallbacks);
  serverCallbacks.userdata = this;
  serverCallbacks.auth_password_function = onPassword;
  serverCallbacks.auth_none_function = onNone;
  serverCallbacks.auth_pubkey_function = onPublicKey;
  ssh_set_server_callbacks(session, &serverCallbacks);
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = this;
  callbacks.global_request_function = onGlobalRequest;
  ssh_set_callbacks(session, &callbacks);
  ssh_set_message_callback(session, onMessage, this);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | (config.publicKeyCallback ? SSH_AUTH_METHOD_PUBLICKEY : 0));
  // libssh would also take SHA-1 signatures of RSA keys ("ssh-rsa") from a client that does not
  // heed the algorithms the server announces.
  if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeyAlgorithms) != SSH_OK) {
    return SessionError("ssh: cannot set the public key algorithms");
  }
  // Every libssh call returns instead of waiting; the poll below does the waiting, so that
  // it can watch the time limit and the wake-up descriptor too.
  ssh_set_blocking(session, 0);

  event = ssh_event_new();
  if (event == nullptr) return Error("ssh: out of memory");
  if (ssh_event_add_fd(event, waker->Fd(), POLLIN, onWake, this) != SSH_OK) {
    return Error("ssh: cannot poll the wake-up descriptor");
  }
  wakerAdded = true;
  return Error();
}

Error ServerConn::Impl::LogIn() {
  keyGate.emplace(session, kUserKeyAlgorithms, kMinRsaBits);
  Error err = awaitLogin();
  keyGate.reset();
  return err;
}

Error ServerConn::Impl::awaitLogin() {
  const bool limited = config.loginGraceTime.count() > 0;
  const Clock::time_point deadline = Clock::now() + config.loginGraceTime;
  bool keysExchanged = false;
  while (!authenticated) {
    if (!keysExchanged) {
      int rc = ssh_handle_key_exchange(session);
      if (rc == SSH_ERROR) {
        Error err = CheckEnded();
        return err ? err : SessionError("ssh: key exchange failed");
      }
      // The first call has set up the session's socket; only now can the poll take it.
      if (!sessionAdded) {
        if (ssh_event_add_session(event, session) != SSH_OK) return Error("ssh: cannot poll the session");
        sessionAdded = true;
      }
      if (rc == SSH_OK) {
        keysExchanged = true;
        continue;  // the exchange may have taken the login requests that came with it
      }
    }
    if (keysExchanged && authLimit > 0 && authFailures >= authLimit) {
      ssh_disconnect(session);
      return HandshakeError("ssh: too many authentication failures");
    }
    if (keyGate->Exhausted()) {
      if (config.keyFloodCallback) {
        ConnMetadata flooder = meta;
        flooder.user = keyGate->User();
        NoteAuthError(config.keyFloodCallback(flooder));
      }
      ssh_disconnect(session);
      return HandshakeError("ssh: too many public keys tried");
    }
    if (waker->Stopped()) return HandshakeError("ssh: connection closed to make room for newer ones");
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ssh_disconnect(session);
        return HandshakeError("ssh: no login within the time limit");
      }
      timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    int rc = ssh_event_dopoll(event, timeout);
    if (Error err = CheckEnded()) return HandshakeError(err.Message());
    if (rc == SSH_ERROR) return HandshakeError("ssh: poll failed");
  }
  return Error();
}

Result<std::unique_ptr<ServerConn>> ServerConn::Handshake(int fd, const ServerConfig& config,
                                                          std::shared_ptr<Waker> waker) {
  auto impl = std::make_unique<Impl>();
  if (Error err = impl->Open(fd, config, std::move(waker))) return err;
  if (Error err = impl->LogIn()) return err;
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(impl)));
}

}  // namespace corvane::ssh
