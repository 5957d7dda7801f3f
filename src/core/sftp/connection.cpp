// One accepted socket's life, from its first bytes to its logout record.
#include "core/sftp/connection.h"

#include "core/sftp/action_events.h"
#include "core/sftp/auth.h"
#include "core/sftp/server.h"
#include "formatter/util/format.h"
#include "ssh/errors.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

// Whether the client ended the connection: it closed the byte stream, or sent a disconnect
// message (libssh's text for one), as OpenSSH's clients do when they are done.
bool endedByClient(const Error& err) {
  return err.Is(ssh::EndOfStream()) || err.Message().starts_with("Received SSH_MSG_DISCONNECT");
}

}  // namespace

Connection::Connection(Admitted admitted, const ConnectionParts& parts)
    : admitted_(std::move(admitted)), parts_(parts), waker_(admitted_.waker) {}

void Connection::Serve() {
  const Settings& settings = *admitted_.settings;
  ssh::ServerConfig config = parts_.logins.ServerConfigFor(settings.config, parts_.hostKey);
  if (!settings.trusted.Empty()) {
    std::optional<ssh::PeerAddress> client = parts_.admission.Arrive(admitted_);
    if (!client) return;
    config.client = std::move(client);
  }
  SessionSettings sessions{settings.config.TransferLog, parts_.metrics,
                           static_cast<uint32_t>(settings.config.MaxReadLength), &parts_.closing,
                           [&running = parts_.settings](const std::string& name, const std::string& root) {
                             return running.Current()->rules.For(name, root);
                           },
                           parts_.actions.Any() ? &parts_.actions : nullptr};
  auto server = sshServer::sshServerFromConn(admitted_.socket.Release(), config, waker_, std::move(sessions));
  admitted_.place.reset();  // logged in, or gone
  if (!server.Ok()) {
    // A connection closed to make room is counted in the refusals' line instead.
    if (!waker_->Stopped()) parts_.logger.Debugf("连接：SFTP SSH失败，错误：%s", server.Error());
    return;
  }
  const ssh::Permissions& permissions = server.Value()->GetPermissions();
  auto extension = [&](const char* key) {
    auto it = permissions.extensions.find(key);
    return it == permissions.extensions.end() ? std::string() : it->second;
  };
  Error err;
  {
    auto held = parts_.logins.Hold(
        Logins::Login{extension("name"), permissions.key, server.Value()->RemoteAddr(), waker_});
    metrics::Metrics::Open session(parts_.metrics ? parts_.metrics->SessionGauge() : nullptr);
    err = server.Value()->Wait();
  }
  parts_.actions.Fire(LogoutEvent(extension("name"), extension("root"), server.Value()->RemoteAddr(),
                                  endedByClient(err) ? "ok" : err.Message()));
  if (!err.Is(ssh::EndOfStream())) {
    parts_.logger.Infof("已关闭：SFTP 服务，错误：%s", err);
    return;
  }
  std::string message = Sprintf("已登出：SFTP 成功，用户名：%s，目录：%s，客户端：%s", extension("name"),
                                extension("root"), server.Value()->RemoteAddr());
  parts_.events->CallEvent("onClientLogout", events::Callback{message, ExtensionsParam(permissions)});
  parts_.logger.Info(message);
}

}  // namespace corvane::core::sftp
