#include "core/sftp/server.h"

#include "core/sftp/action_events.h"
#include "core/sftp/transfer_log.h"
#include "logging/logger.h"
#include "sftp/server.h"
#include "sftp/staging.h"
#include "sftp/stream.h"

namespace corvane::core::sftp {

namespace {

// The SFTP server's diagnostic lines are not wanted: an empty writer discards them.
const corvane::sftp::DebugWriter sftpServerDebugStream;

// The channel's byte stream as the SFTP server's stream; packets pass by ownership.
class channelStream final : public corvane::sftp::Stream {
 public:
  explicit channelStream(std::shared_ptr<ssh::ChannelStream> stream) : stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return stream_->Read(out); }
  Result<size_t> ReadAtLeast(std::span<uint8_t> out, size_t least) override {
    return stream_->ReadAtLeast(out, least);
  }
  Result<size_t> ReadAvailable(std::span<uint8_t> out) override { return stream_->ReadAvailable(out); }
  Error WritePacket(corvane::sftp::Packet&& packet) override { return stream_->Write(std::move(packet)); }
  bool WaitReadable(std::chrono::milliseconds quiet) override { return stream_->WaitReadable(quiet); }
  Error Close() override { return stream_->Close(); }

 private:
  std::shared_ptr<ssh::ChannelStream> stream_;
};

void closeChannel(ssh::Channel& channel) {
  channel.CloseWrite();
  channel.Close();
}

// The SFTP server of one channel, kept between the runs of a session that rests.
struct sftpChannel {
  explicit sftpChannel(std::shared_ptr<ssh::ChannelStream> channel) : stream(std::move(channel)) {}
  // The session's end settles the quota count it may have started.
  ~sftpChannel() {
    server.reset();
    if (quota) quota->Settle();
  }
  channelStream stream;
  std::unique_ptr<corvane::sftp::Server> server;
  std::shared_ptr<corvane::sftp::Quota> quota;  // the account's, when it has one
};

// Runs the SFTP server over the channel: on the channel's own thread (Serve), or on the
// connection's thread while the session rests and the client's requests come one at a time
// (ServeAvailable). While the client is quiet the channel keeps no thread for it. When the
// session ends, the channel gets the exit status, end of data and its close. The status is 0
// when the client ended the session (clients such as scp pass it on as their own), 1 when the
// server ended it on an error.
ssh::ChannelOutcome afterRun(const std::shared_ptr<sftpChannel>& sftp, const Error& err) {
  const bool wouldWait = err.Is(corvane::sftp::WouldWait());
  if (err.Is(corvane::sftp::Resting()) || wouldWait) {
    return ssh::ChannelOutcome::Rest(
        [sftp](const std::shared_ptr<ssh::ChannelStream>&) { return afterRun(sftp, sftp->server->Serve()); },
        [sftp](const std::shared_ptr<ssh::ChannelStream>&) { return afterRun(sftp, sftp->server->ServeAvailable()); },
        wouldWait);
  }
  uint32_t status = err && !err.Is(corvane::sftp::EndOfStream()) ? 1 : 0;
  return ssh::ChannelOutcome::Ended([status](ssh::Channel& channel) {
    channel.SendExitStatus(status);
    closeChannel(channel);
  });
}

// What the SFTP server of each session channel of a login is given.
struct sftpAccount {
  std::string root;
  std::string name;  // the login's user name
  uint32_t maxReadLength;
  AccountRules rules;
};

ssh::ChannelOutcome startSftp(const sftpAccount& account, const corvane::sftp::TransferObserver& transfers,
                              const std::shared_ptr<corvane::sftp::RequestObserver>& requests,
                              const std::shared_ptr<ssh::ChannelStream>& stream) {
  auto sftp = std::make_shared<sftpChannel>(stream);
  std::vector<corvane::sftp::ServerOption> options{corvane::sftp::RootDirectory(account.root),
                                                   corvane::sftp::WithAccount(account.name),
                                                   corvane::sftp::WithMaxReadLength(account.maxReadLength),
                                                   corvane::sftp::WithDebug(sftpServerDebugStream),
                                                   corvane::sftp::WithTransferLog(transfers),
                                                   corvane::sftp::WithRequestObserver(requests)};
  if (account.rules.Permissions) options.push_back(corvane::sftp::WithPermissions(*account.rules.Permissions));
  if (account.rules.AtomicUploads) {
    // Before the quota's count, which would count them otherwise.
    std::call_once(*account.rules.LeftoversRemoved, [&] {
      if (size_t removed = corvane::sftp::RemoveLeftoverUploads(account.root)) {
        logging::Default().Infof("sftp: removed %d unfinished uploads that a stopped server left below %s", removed,
                                 account.root);
      }
    });
    options.push_back(corvane::sftp::WithAtomicUploads());
  }
  if (account.rules.Quota) {
    // Counted from the account's first session on, beside it.
    account.rules.Quota->CountSoon();
    sftp->quota = account.rules.Quota;
    options.push_back(corvane::sftp::WithQuota(account.rules.Quota));
  }
  auto server = corvane::sftp::NewServer(sftp->stream, std::move(options));
  if (!server.Ok()) return ssh::ChannelOutcome::Ended(closeChannel);
  sftp->server = std::move(server).Value();
  return afterRun(sftp, sftp->server->Serve());
}

// A session channel. Its requests are answered one at a time, in arrival order; while the SFTP
// server runs on it, the transport refuses further requests.
class sshSessionChannelServer final : public ssh::ChannelHandler {
 public:
  sshSessionChannelServer(sftpAccount account, corvane::sftp::TransferObserver transfers,
                          std::shared_ptr<corvane::sftp::RequestObserver> requests,
                          const std::shared_ptr<metrics::Metrics>& metrics)
      : account_(std::move(account)),
        transfers_(std::move(transfers)),
        requests_(std::move(requests)),
        open_(metrics ? metrics->ChannelGauge() : nullptr) {}

  void OnRequest(ssh::Channel& channel, ssh::ChannelRequest& request) override {
    if (request.Type() == "env") {
      handleEnv(request);
    } else if (request.Type() == "subsystem") {
      handleSubsystem(channel, request);
    } else {
      request.Reply(false);
    }
  }

 private:
  // Acknowledged, and nothing more: the SFTP server has no use for the client's environment.
  static void handleEnv(ssh::ChannelRequest& request) {
    if (!request.Env().Ok()) {
      request.Reply(false);
      return;
    }
    request.Reply(true);
  }

  void handleSubsystem(ssh::Channel& channel, ssh::ChannelRequest& request) {
    auto subsystem = request.Subsystem();
    if (!subsystem.Ok() || subsystem.Value().name != "sftp") {
      request.Reply(false);
      closeChannel(channel);
      return;
    }
    request.Reply(true);
    Error err = channel.Spawn(
        [account = account_, transfers = transfers_, requests = requests_](const std::shared_ptr<ssh::ChannelStream>& stream) {
          return startSftp(account, transfers, requests, stream);
        });
    if (err) {
      logging::Default().Errorf("通道：SFTP 服务失败，错误：%s", err);
      closeChannel(channel);
    }
  }

  sftpAccount account_;
  corvane::sftp::TransferObserver transfers_;
  std::shared_ptr<corvane::sftp::RequestObserver> requests_;
  metrics::Metrics::Open open_;  // the channel, counted open until the transport lets it go
};

}  // namespace

sshServer::sshServer(std::unique_ptr<ssh::ServerConn> conn, SessionSettings sessions)
    : sshConn_(std::move(conn)), sessions_(std::move(sessions)) {
  const auto& extensions = sshConn_->GetPermissions().extensions;
  auto root = extensions.find("root");
  if (root != extensions.end()) rootPath_ = root->second;
  auto name = extensions.find("name");
  if (name != extensions.end()) account_ = name->second;
  const std::string& client = sshConn_->RemoteAddr();
  requests_ = sessions_.metrics;
  if (sessions_.actions) {
    requests_ = std::make_shared<SessionObserver>(sessions_.metrics, sessions_.actions, account_, client);
  }
  if (!sessions_.transferLog && !sessions_.actions) return;
  transfers_ = [log = sessions_.transferLog, fire = sessions_.actions, account = account_,
                client](const corvane::sftp::Transfer& t) {
    if (log) logging::Default().Info(TransferRecord(t, account, client));
    if (!fire) return;
    if (std::optional<actions::Event> event = TransferEvent(t, account, client)) fire->Fire(*event);
  };
}

Result<std::unique_ptr<sshServer>> sshServer::sshServerFromConn(int fd, const ssh::ServerConfig& config,
                                                               std::shared_ptr<ssh::Waker> waker,
                                                               SessionSettings sessions) {
  auto conn = ssh::ServerConn::Handshake(fd, config, std::move(waker));
  if (!conn.Ok()) return conn.Error();
  return std::unique_ptr<sshServer>(new sshServer(std::move(conn.Value()), std::move(sessions)));
}

Error sshServer::Wait() { return sshConn_->Serve(*this); }

void sshServer::OnChannelOpen(ssh::ChannelOpen& open) {
  // While the server stops, a connection that has had a session gets no other: one accepted
  // before the stop may still open its first, which is what its client came for.
  const bool stopping = sessions_.refuseChannels != nullptr && sessions_.refuseChannels->load();
  if (open.ChannelType() != "session" || (stopping && hadSession_)) {
    open.Reject();
    return;
  }
  hadSession_ = true;
  // A failed accept means the connection itself is failing; its end is reported by Wait.
  AccountRules rules = sessions_.rulesFor ? sessions_.rulesFor(account_, rootPath_) : AccountRules{};
  open.Accept(std::make_shared<sshSessionChannelServer>(
      sftpAccount{rootPath_, account_, sessions_.maxReadLength, std::move(rules)}, transfers_, requests_,
      sessions_.metrics));
}

void sshServer::OnGlobalRequest(ssh::GlobalRequest& request) { request.Reply(false); }

}  // namespace corvane::core::sftp
