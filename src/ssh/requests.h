#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "ssh/channel.h"

namespace corvane::ssh {

// Decoded payloads of the session requests the front end answers.
struct EnvRequest {
  std::string name;
  std::string value;
};
struct SubsystemRequest {
  std::string name;
};

// A request for a new channel, answered inside the handler call: accepted, or refused.
// Unanswered requests are refused when the handler returns.
class ChannelOpen {
 public:
  virtual ~ChannelOpen() = default;

  // "session", "direct-tcpip", "forwarded-tcpip", "x11" or "auth-agent@openssh.com";
  // the transport refuses other types itself.
  virtual std::string_view ChannelType() const = 0;

  class Handler;
  // Opens the channel; its requests go to handler for as long as it is open.
  virtual Result<Channel*> Accept(std::shared_ptr<Handler> handler) = 0;
  // Refuses the channel. The transport sends every refusal with reason 1 ("administratively
  // prohibited") and an empty message; it has no other.
  virtual Error Reject() = 0;
};

// A request made on an accepted channel, answered inside the handler call. The reply goes out
// only when the peer asked for one. Unanswered requests are refused when the handler returns.
class ChannelRequest {
 public:
  virtual ~ChannelRequest() = default;

  // "env", "subsystem", "exec", "shell", "pty-req", "window-change", "x11-req", or "unknown"
  // for a type the transport does not decode. The transport answers "signal" and
  // "keepalive@openssh.com" itself.
  virtual std::string_view Type() const = 0;

  // The decoded payload; an error when the request is of another type.
  virtual Result<EnvRequest> Env() const = 0;
  virtual Result<SubsystemRequest> Subsystem() const = 0;

  virtual Error Reply(bool ok) = 0;
};

class ChannelOpen::Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnRequest(Channel& channel, ChannelRequest& request) = 0;
};
using ChannelHandler = ChannelOpen::Handler;

// A global request of the connection ("tcpip-forward", "cancel-tcpip-forward" or
// "keepalive@openssh.com"; the transport refuses other types itself). Unanswered requests are refused when the handler returns.
class GlobalRequest {
 public:
  virtual ~GlobalRequest() = default;
  virtual std::string_view Type() const = 0;
  virtual Error Reply(bool ok) = 0;
};

// Receives a connection's new channels and global requests, on the connection thread.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual void OnChannelOpen(ChannelOpen& open) = 0;
  virtual void OnGlobalRequest(GlobalRequest& request) = 0;
};

}  // namespace corvane::ssh
