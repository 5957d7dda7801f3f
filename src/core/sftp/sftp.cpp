#include "core/sftp/sftp.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/ledger/ledger.h"
#include "core/sftp/auth.h"
#include "core/sftp/prelogin.h"
#include "core/sftp/server.h"
#include "formatter/util/format.h"
#include "formatter/util/path.h"
#include "ssh/errors.h"
#include "ssh/peer_address.h"
#include "system/file/descriptors.h"
#include "system/file/file.h"
#include "system/file/unique_fd.h"
#include "system/thread/thread.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

std::string workingPath() {
  Result<std::string> path = formatter::util::GetCurrentPath();
  return path.ok() ? path.value() : "";
}

PreLoginLimits::Limits preLoginLimits(const Config& config, size_t descriptors) {
  PreLoginLimits::Limits limits;
  limits.perHost = static_cast<size_t>(std::max<int64_t>(config.MaxUnauthenticatedPerHost, 1));
  // Each waiting connection holds two descriptors and a thread: keep them well below the limit.
  limits.total = static_cast<size_t>(std::clamp<int64_t>(config.MaxUnauthenticated, 1, static_cast<int64_t>(descriptors / 8)));
  return limits;
}

class application final : public Application {
 public:
  explicit application(Config config)
      : config_(std::move(config)),
        keys_(config_.Users),
        descriptors_(system::file::RaiseDescriptorLimit()),
        events_(events::New()),
        logger_(logging::Default()),
        preLogin_(preLoginLimits(config_, descriptors_), logger_) {
    if (config_.Debug) logger_.SetLevel("debug");
    logger_.SetTimeFormat(config_.TimeFormat);
    logger_.Debugf("初始化：SFTP 服务");
  }

  ssh::ServerConfig BasicServerConfig() override {
    auto ctx =
        std::make_shared<AuthContext>(AuthContext{&config_, ledger::Folder(workingPath()), events_, &logger_, &keys_});
    ssh::ServerConfig server;
    server.passwordCallback = [ctx](const ssh::ConnMetadata& meta, std::string_view password) {
      return CheckPassword(*ctx, meta, password);
    };
    server.publicKeyCallback = [ctx](const ssh::ConnMetadata& meta, const ssh::PublicKey& key, ssh::KeyProof proof) {
      return CheckPublicKey(*ctx, meta, key, proof);
    };
    server.maxAuthTries = static_cast<int>(std::clamp<int64_t>(config_.MaxAuthTries, -1, INT32_MAX));
    server.loginGraceTime = std::chrono::seconds(std::clamp<int64_t>(config_.LoginGraceTime, 0, INT32_MAX));
    server.maxChannels = static_cast<int>(std::clamp<int64_t>(config_.MaxSessions, 0, INT32_MAX));
    server.hostKey = signer_;
    return server;
  }

  void CloseListen() override {
    if (!listener_) return;
    if (Error err = listener_->Close()) {
      logger_.Debugf("关闭：SFTP 端口失败，错误：%s", err);
    } else {
      logger_.Debugf("关闭：SFTP 端口成功");
    }
  }

  std::shared_ptr<events::Application> Events() override { return events_; }
  Config GetConfig() const override { return config_; }
  logging::Logger& Logger() override { return logger_; }

  std::shared_ptr<const ssh::Signer> InitSigner() override {
    std::string path = workingPath() + config_.KeyPath;
    Result<std::string> pem = system::file::ReadAll(path);
    if (!pem.ok()) logger_.Fatalf("读取：SFTP 秘钥失败，错误：%s", pem.error());
    auto signer = ssh::ParsePrivateKey(pem.value());
    if (!signer.ok()) logger_.Fatalf("解析：SFTP 秘钥失败，错误：%s", signer.error());
    signer_ = signer.value();
    logger_.Debugf("初始化：SFTP 秘钥");
    return signer_;
  }

  Listener& InitListen() override {
    auto listener = Listen(Sprintf("%s:%d", config_.Host, config_.Port));
    if (!listener.ok()) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", listener.error());
    listener_ = std::move(listener.value());
    logger_.Debugf("初始化：SFTP 端口");
    return *listener_;
  }

  void Run() override {
    // A key line that cannot log in is left out and said once; the server still serves.
    for (const std::string& problem : keys_.Problems()) logger_.Error(problem);
    auto pause = std::chrono::milliseconds(5);
    while (true) {
      Result<int> fd = listener_->Accept();
      if (!fd.ok()) {
        if (listener_->Closed()) return;
        logger_.Debugf("连接：SFTP 服务失败，错误：%s", fd.error());
        // Out of descriptors or memory passes as connections end, and any other failure may
        // pass too: the server keeps accepting after a pause rather than stay up and deaf.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      pause = std::chrono::milliseconds(5);
      admit(fd.value());
    }
  }

 private:
  // Gives an accepted connection its place and thread, or closes it at once: when descriptors
  // run short, or when its address has too many connections waiting to log in.
  void admit(int fd) {
    system::file::UniqueFd conn(fd);
    Result<ssh::PeerAddress> peer = ssh::PeerAddressOf(fd);
    if (!peer.ok()) return;
    if (system::file::InDescriptorReserve(fd, system::file::Claim::kConnection)) {
      preLogin_.NoteRefused(peer.value().host, "few descriptors left");
      return;
    }
    Result<std::shared_ptr<ssh::Waker>> waker = ssh::Waker::New();
    if (!waker.ok()) return;
    std::shared_ptr<PreLoginLimits::Place> place = preLogin_.Admit(peer.value().host, waker.value());
    if (!place) return;
    Result<std::thread> thread = system::thread::Start(
        "connection", [this, fd, place, waker = waker.value()]() mutable { serveConn(fd, std::move(place), waker); });
    if (!thread.ok()) {
      logger_.Debugf("连接：SFTP 服务失败，错误：%s", thread.error());
      return;
    }
    conn.Release();
    thread.value().detach();
  }

  // One connection's task: handshake and login, serving its channels, then the logout record
  // when the client closed the connection, or the close record for any other end.
  void serveConn(int fd, std::shared_ptr<PreLoginLimits::Place> place, const std::shared_ptr<ssh::Waker>& waker) {
    auto server = sshServer::sshServerFromConn(fd, BasicServerConfig(), waker);
    place.reset();  // logged in, or gone
    if (!server.ok()) {
      // A connection closed to make room is counted in the refusals' line instead.
      if (!waker->Stopped()) logger_.Debugf("连接：SFTP SSH失败，错误：%s", server.error());
      return;
    }
    Error err = server.value()->Wait();
    if (!err.Is(ssh::EndOfStream())) {
      logger_.Infof("已关闭：SFTP 服务，错误：%s", err);
      return;
    }
    const ssh::Permissions& permissions = server.value()->GetPermissions();
    auto extension = [&](const char* key) {
      auto it = permissions.extensions.find(key);
      return it == permissions.extensions.end() ? std::string() : it->second;
    };
    std::string message = Sprintf("已登出：SFTP 成功，用户名：%s，目录：%s，客户端：%s", extension("name"),
                                  extension("root"), server.value()->RemoteAddr());
    events_->CallEvent("onClientLogout", events::Callback{message, ExtensionsParam(permissions)});
    logger_.Info(message);
  }

  const Config config_;
  const AccountKeys keys_;
  const size_t descriptors_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const ssh::Signer> signer_;
  std::shared_ptr<events::Application> events_;
  logging::Logger& logger_;
  PreLoginLimits preLogin_;
};

// Reply packets are made by the SFTP workers and freed in batches by the connection thread once
// written. With glibc's default trim threshold (128 KiB) those frees shrink the workers' heaps
// again and again, and every shrink (madvise) costs a TLB shootdown across all threads; a
// threshold above the batches keeps the memory for the next replies.
void tuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

}  // namespace

std::shared_ptr<Application> New(std::vector<Config> configs) {
  tuneAllocator();
  return std::make_shared<application>(configs.empty() ? Config{} : std::move(configs.front()));
}

std::shared_ptr<Application> New(const Config& config) { return New(std::vector<Config>{config}); }

}  // namespace corvane::core::sftp
