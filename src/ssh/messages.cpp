/*
 * Answers what a peer asks for on a connection: a libssh message is wrapped in a short-lived
 * request object on the stack and shown to the connection's or the channel's handler, which may
 * accept, reject or reply. The object's answered flag ties the two sides together: it lets one
 * answer through, and after the handler returns it tells the dispatcher whether a refusal is still
 * due. The wrappers hold references to the connection and the message, so a handler must not keep
 * them past its call.
 */
#include "ssh/messages.h"

#include "ssh/conn_impl.h"

namespace corvane::ssh {

namespace {

const Error& answeredError() {
  static const Error err("ssh: request already answered");
  return err;
}

Error replied(ServerConn::Impl& conn, int rc) {
  if (rc != SSH_OK) return conn.SessionError("ssh: cannot reply");
  return Error();
}

class OpenRequest final : public ChannelOpen {
 public:
  OpenRequest(ServerConn::Impl& conn, ssh_message message) : conn_(conn), message_(message) {}

  std::string_view ChannelType() const override {
    switch (ssh_message_subtype(message_)) {
      case SSH_CHANNEL_SESSION: return "session";
      case SSH_CHANNEL_DIRECT_TCPIP: return "direct-tcpip";
      case SSH_CHANNEL_FORWARDED_TCPIP: return "forwarded-tcpip";
      case SSH_CHANNEL_X11: return "x11";
      case SSH_CHANNEL_AUTH_AGENT: return "auth-agent@openssh.com";
      // A type not listed here still reaches the handler, which sees it as "unknown" and can leave
      // it unanswered to have it refused.
      default: return "unknown";
    }
  }

  Result<Channel*> Accept(std::shared_ptr<ChannelHandler> handler) override {
    if (answered) return answeredError();
    // Set before the call, so that a failed accept also counts as the one answer and
    // DispatchMessage does not ask libssh for a second reply.
    answered = true;
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message_);
    if (channel == nullptr) return conn_.SessionError("ssh: cannot accept the channel");
    auto state = std::make_unique<ChannelState>(conn_, channel, std::move(handler));
    Channel* result = state.get();
    // The connection owns the channel state from here on. The raw pointer taken above stays good
    // when the list moves its unique_ptrs, until the state itself is destroyed.
    conn_.channels.push_back(std::move(state));
    return result;
  }

  Error Reject() override {
    if (answered) return answeredError();
    answered = true;
    return replied(conn_, ssh_message_reply_default(message_));
  }

  // Public for DispatchMessage, which reads it once the handler returns.
  bool answered = false;

 private:
  ServerConn::Impl& conn_;
  ssh_message message_;
};

class SessionRequest final : public ChannelRequest {
 public:
  SessionRequest(ServerConn::Impl& conn, ssh_message message) : conn_(conn), message_(message) {}

  std::string_view Type() const override {
    switch (ssh_message_subtype(message_)) {
      case SSH_CHANNEL_REQUEST_PTY: return "pty-req";
      case SSH_CHANNEL_REQUEST_EXEC: return "exec";
      case SSH_CHANNEL_REQUEST_SHELL: return "shell";
      case SSH_CHANNEL_REQUEST_ENV: return "env";
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: return "subsystem";
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE: return "window-change";
      case SSH_CHANNEL_REQUEST_X11: return "x11-req";
      default: return "unknown";
    }
  }

  Result<EnvRequest> Env() const override {
    // The env accessors only mean something for this subtype, so it is checked before they are
    // read.
    if (ssh_message_subtype(message_) != SSH_CHANNEL_REQUEST_ENV) return Error("ssh: not an env request");
    const char* name = ssh_message_channel_request_env_name(message_);
    const char* value = ssh_message_channel_request_env_value(message_);
    if (name == nullptr || value == nullptr) return Error("ssh: malformed env request");
    return EnvRequest{name, value};
  }

  Result<SubsystemRequest> Subsystem() const override {
    if (ssh_message_subtype(message_) != SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      return Error("ssh: not a subsystem request");
    }
    const char* name = ssh_message_channel_request_subsystem(message_);
    if (name == nullptr) return Error("ssh: malformed subsystem request");
    return SubsystemRequest{name};
  }

  Error Reply(bool ok) override {
    if (answered) return answeredError();
    // A refusal sent here is an answer too: after Reply(false) DispatchMessage returns 0, and the
    // peer gets no second failure.
    answered = true;
    // Both send a reply only when the peer asked for one.
    return replied(conn_, ok ? ssh_message_channel_request_reply_success(message_)
                             : ssh_message_reply_default(message_));
  }

  bool answered = false;

 private:
  ServerConn::Impl& conn_;
  ssh_message message_;
};

class ConnRequest final : public GlobalRequest {
 public:
  ConnRequest(ServerConn::Impl& conn, ssh_message message) : conn_(conn), message_(message) {}

  std::string_view Type() const override {
    switch (ssh_message_subtype(message_)) {
      case SSH_GLOBAL_REQUEST_TCPIP_FORWARD: return "tcpip-forward";
      case SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD: return "cancel-tcpip-forward";
      case SSH_GLOBAL_REQUEST_KEEPALIVE: return "keepalive@openssh.com";
      default: return "unknown";
    }
  }

  Error Reply(bool ok) override {
    if (answered) return answeredError();
    answered = true;
    return replied(conn_, ok ? ssh_message_global_request_reply_success(message_, 0)
                             : ssh_message_reply_default(message_));
  }

  bool answered = false;

 private:
  ServerConn::Impl& conn_;
  ssh_message message_;
};

}  // namespace

int DispatchMessage(ServerConn::Impl& conn, ssh_message message) {
  switch (ssh_message_type(message)) {
    case SSH_REQUEST_AUTH:
      // Password, "none" and public keys have their own callbacks; any other method fails.
      if (!conn.authenticated) conn.CountAuthFailure();
      return 1;
    case SSH_REQUEST_CHANNEL_OPEN: {
      if (!conn.authenticated || conn.handler == nullptr) return 1;
      const int limit = conn.config.maxChannels;
      // Zero or less means no limit. With a limit of 2 and two channels listed, 2 >= 2 refuses the
      // third before the handler sees it.
      if (limit > 0 && conn.channels.size() >= static_cast<size_t>(limit)) return 1;
      OpenRequest open(conn, message);
      conn.handler->OnChannelOpen(open);
      return open.answered ? 0 : 1;
    }
    case SSH_REQUEST_CHANNEL: {
      ChannelState* channel = conn.FindChannel(ssh_message_channel_request_channel(message));
      // The channel may be unknown to the connection or not taking requests; its handler is then
      // not called and libssh refuses.
      if (channel == nullptr || !channel->TakesRequests()) return 1;
      SessionRequest request(conn, message);
      channel->Handler().OnRequest(*channel, request);
      return request.answered ? 0 : 1;
    }
    default:
      return 1;
  }
}

void DispatchGlobalRequest(ServerConn::Impl& conn, ssh_message message) {
  ConnRequest request(conn, message);
  if (conn.handler != nullptr) conn.handler->OnGlobalRequest(request);
  // This callback returns nothing, so it cannot ask libssh for a default answer as DispatchMessage
  // does: a request that the handler left open, or that met no handler at all, is refused here.
  if (!request.answered) request.Reply(false);
  // libssh hands the address of a forwarding request to this callback and then frees only the
  // message itself, so the address is ours to free.
  int type = ssh_message_subtype(message);
  if (type == SSH_GLOBAL_REQUEST_TCPIP_FORWARD || type == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD) {
    ssh_string_free_char(const_cast<char*>(ssh_message_global_request_address(message)));
  }
}

}  // namespace corvane::ssh
