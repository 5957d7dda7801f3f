#include "core/sftp/sftp.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/ledger/ledger.h"
#include "core/ledger/sweep.h"
#include "core/metrics/endpoint.h"
#include "core/proxy/trust.h"
#include "core/sftp/account_keys.h"
#include "core/sftp/arrival.h"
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

// The configuration in force, with the balancers of its proxy_from. A reload replaces the
// whole of it; a connection or a login attempt takes the one in force when it starts.
struct Settings {
  Config config;
  proxy::TrustList trusted;
  AccountKeys keys;  // of config's accounts
};

// A bad proxy_from trusts nobody until the start (fatal) or a reload (refused) reports it.
proxy::TrustList trustedOf(const Config& config) {
  Result<proxy::TrustList> trusted = proxy::TrustList::Parse(config.ProxyFrom);
  return trusted.ok() ? std::move(trusted).value() : proxy::TrustList();
}

class application final : public Application {
 public:
  explicit application(Config config)
      : settings_(std::make_shared<const Settings>(Settings{config, trustedOf(config), AccountKeys(config.Users)})),
        descriptors_(system::file::RaiseDescriptorLimit()),
        events_(events::New()),
        logger_(logging::Default()),
        metrics_(config.MetricsListen.empty() ? nullptr : std::make_shared<metrics::Metrics>()),
        preLogin_(preLoginLimits(config, descriptors_), logger_, metrics_.get()) {
    if (config.Debug) logger_.SetLevel("debug");
    logger_.SetTimeFormat(config.TimeFormat);
    logger_.Debugf("初始化：SFTP 服务");
  }

  ssh::ServerConfig BasicServerConfig() override { return serverConfig(current()->config); }

  void CloseListen() override {
    if (!listener_) return;
    if (Error err = listener_->Close()) {
      logger_.Debugf("关闭：SFTP 端口失败，错误：%s", err);
    } else {
      logger_.Debugf("关闭：SFTP 端口成功");
    }
  }

  std::shared_ptr<events::Application> Events() override { return events_; }
  Config GetConfig() const override { return current()->config; }
  logging::Logger& Logger() override { return logger_; }

  std::shared_ptr<const ssh::Signer> InitSigner() override {
    std::string path = workingPath() + current()->config.KeyPath;
    Result<std::string> pem = system::file::ReadAll(path);
    if (!pem.ok()) logger_.Fatalf("读取：SFTP 秘钥失败，错误：%s", pem.error());
    auto signer = ssh::ParsePrivateKey(pem.value());
    if (!signer.ok()) logger_.Fatalf("解析：SFTP 秘钥失败，错误：%s", signer.error());
    signer_ = signer.value();
    {
      std::lock_guard lock(settingsMu_);
      keyDigest_ = std::hash<std::string>{}(pem.value());
    }
    logger_.Debugf("初始化：SFTP 秘钥");
    return signer_;
  }

  Listener& InitListen() override {
    const Config& config = current()->config;
    // Serving with fewer balancers than the operator listed would refuse their clients.
    Result<proxy::TrustList> trusted = proxy::TrustList::Parse(config.ProxyFrom);
    if (!trusted.ok()) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", trusted.error());
    // Nor does it serve with a lockout or a READ length other than the operator meant.
    if (Error err = CheckSettings(config)) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", err);
    auto listener = Listen(Sprintf("%s:%d", config.Host, config.Port));
    if (!listener.ok()) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", listener.error());
    listener_ = std::move(listener.value());
    if (metrics_) {
      auto endpoint = metrics::Endpoint::Start(config.MetricsListen, metrics_, ledger::Folder(workingPath()));
      if (!endpoint.ok()) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", endpoint.error());
      metricsEndpoint_ = std::move(endpoint).value();
      logger_.Infof("metrics: served at http://%s/metrics", config.MetricsListen);
    }
    logger_.Debugf("初始化：SFTP 端口");
    return *listener_;
  }

  void Reload(std::string_view directory, std::string_view name) override {
    bool usersNotList = false;
    Result<Config> next = ReadConfig(directory, name, &usersNotList);
    Result<proxy::TrustList> trusted = next.ok() ? proxy::TrustList::Parse(next.value().ProxyFrom) : next.error();
    if (trusted.ok()) {
      if (Error err = CheckSettings(next.value())) trusted = err;
    }
    if (!trusted.ok()) {
      logger_.Errorf("reload: the configuration file cannot be used, the running configuration stays: %s",
                     trusted.error());
      return;
    }
    Config& config = next.value();
    const Config& running = current()->config;
    // What the server bound at its start: the socket, the host key, the pre-login bounds.
    keep("host", &Config::Host, running, config);
    keep("port", &Config::Port, running, config);
    keep("key_path", &Config::KeyPath, running, config);
    keep("metrics_listen", &Config::MetricsListen, running, config);
    Result<std::string> pem = system::file::ReadAll(workingPath() + config.KeyPath);
    const std::optional<size_t> loaded = keyDigest();
    if (loaded && (!pem.ok() || std::hash<std::string>{}(pem.value()) != *loaded)) {
      logger_.Warnf("reload: the host key file changed, which takes effect at the next start");
    }
    keep("max_unauthenticated", &Config::MaxUnauthenticated, running, config);
    keep("max_unauthenticated_per_host", &Config::MaxUnauthenticatedPerHost, running, config);
    if (usersNotList) {
      logger_.Errorf("reload: \"users\" is not a list, the running accounts stay");
      config.Users = running.Users;
    }
    logger_.SetLevel(config.Debug ? "debug" : "info");
    logger_.SetTimeFormat(config.TimeFormat);
    const size_t accounts = config.Users.size();
    AccountKeys keys(config.Users);
    logKeyProblems(keys);
    auto reloaded =
        std::make_shared<const Settings>(Settings{std::move(config), std::move(trusted).value(), std::move(keys)});
    {
      std::lock_guard lock(settingsMu_);
      settings_ = reloaded;
    }
    logger_.Infof("reload: the configuration file is read again: %d accounts", accounts);
    endRevokedLogins(*reloaded);
    if (serving_) sweepWhenSet();
  }

  void Run() override {
    logKeyProblems(current()->keys);
    serving_ = true;
    sweepWhenSet();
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
  std::shared_ptr<const Settings> current() const {
    std::lock_guard lock(settingsMu_);
    return settings_;
  }

  std::optional<size_t> keyDigest() const {
    std::lock_guard lock(settingsMu_);
    return keyDigest_;
  }

  // A logged-in connection, as long as it is served.
  struct LoggedIn {
    std::string account;
    std::optional<ssh::PublicKey> key;  // of a public-key login
    std::string client;
    std::shared_ptr<ssh::Waker> waker;
  };

  // Holds a connection in loggedIn_ while it is served. A reload that came between its login
  // and this ends it too.
  class LoggedInPlace {
   public:
    LoggedInPlace(application& app, LoggedIn login) : app_(app) {
      {
        std::lock_guard lock(app_.loggedInMu_);
        entry_ = app_.loggedIn_.insert(app_.loggedIn_.end(), std::move(login));
      }
      app_.endIfRevoked(*app_.current(), *entry_);
    }
    ~LoggedInPlace() {
      std::lock_guard lock(app_.loggedInMu_);
      app_.loggedIn_.erase(entry_);
    }
    LoggedInPlace(const LoggedInPlace&) = delete;
    LoggedInPlace& operator=(const LoggedInPlace&) = delete;

   private:
    application& app_;
    std::list<LoggedIn>::iterator entry_;
  };

  // Whether the accounts of settings still let this login in as it did: an enabled account of
  // its name that, for a key login, holds its key.
  static bool stillAllowed(const Settings& settings, const LoggedIn& login) {
    const std::vector<Users>& accounts = settings.config.Users;
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (accounts[i].Name != login.account || !accounts[i].Enabled) continue;
      if (!login.key || settings.keys.Holds(i, *login.key)) return true;
    }
    return false;
  }

  // Ends a connection whose login the accounts of settings no longer allow, so that it opens no
  // more channels. Its entry's fields never change, and the waker is thread-safe.
  void endIfRevoked(const Settings& settings, const LoggedIn& login) {
    if (stillAllowed(settings, login) || login.waker->Stopped()) return;
    logger_.Infof("reload: account %q no longer logs in as it did (removed, disabled or its key removed), "
                  "its connection from %s ends",
                  login.account, login.client);
    login.waker->Stop();
  }

  void endRevokedLogins(const Settings& settings) {
    std::lock_guard lock(loggedInMu_);
    for (const LoggedIn& login : loggedIn_) endIfRevoked(settings, login);
  }

  // A key line that cannot log in is left out and said once per reading of the file; the
  // server still serves.
  void logKeyProblems(const AccountKeys& keys) {
    for (const std::string& problem : keys.Problems()) logger_.Error(problem);
  }

  // The sweep that forgets old ledgers, started once lockout_forget_after is set (at the start or
  // a reload); it then follows the setting in force.
  void sweepWhenSet() {
    std::lock_guard lock(sweeperMu_);
    if (sweeper_ || current()->config.LockoutForgetAfter <= 0) return;
    auto sweeper = ledger::Sweeper::Start(
        ledger::Folder(workingPath()), [this] { return current()->config.LockoutForgetAfter; },
        [this](const Result<size_t>& forgotten) {
          if (!forgotten.ok()) {
            logger_.Errorf("lockout: old ledgers cannot be forgotten: %s", forgotten.error());
          } else if (forgotten.value() > 0) {
            logger_.Debugf("lockout: %d old ledgers forgotten", forgotten.value());
          }
        });
    if (!sweeper.ok()) {
      logger_.Errorf("lockout: old ledgers cannot be forgotten: %s", sweeper.error());
      return;
    }
    sweeper_ = std::move(sweeper).value();
  }

  // A setting that only a restart changes: the running value stays, and a change is logged.
  template <class T>
  void keep(const char* key, T Config::*field, const Config& running, Config& next) {
    if (next.*field != running.*field) logger_.Warnf("reload: %s changed, which takes effect at the next start", key);
    next.*field = running.*field;
  }

  ssh::ServerConfig serverConfig(const Config& config) {
    ssh::ServerConfig server;
    // Each attempt checks the accounts and lockout settings in force at that moment.
    server.passwordCallback = [this, ledgerDir = ledger::Folder(workingPath())](const ssh::ConnMetadata& meta,
                                                                               std::string_view password) {
      std::shared_ptr<const Settings> settings = current();
      AuthContext ctx{&settings->config, ledgerDir, events_, &logger_, &settings->keys, metrics_.get()};
      return CheckPassword(ctx, meta, password);
    };
    server.publicKeyCallback = [this, ledgerDir = ledger::Folder(workingPath())](
                                   const ssh::ConnMetadata& meta, const ssh::PublicKey& key, ssh::KeyProof proof) {
      std::shared_ptr<const Settings> settings = current();
      AuthContext ctx{&settings->config, ledgerDir, events_, &logger_, &settings->keys, metrics_.get()};
      return CheckPublicKey(ctx, meta, key, proof);
    };
    server.keyFloodCallback = [this, ledgerDir = ledger::Folder(workingPath())](const ssh::ConnMetadata& meta) {
      std::shared_ptr<const Settings> settings = current();
      AuthContext ctx{&settings->config, ledgerDir, events_, &logger_, &settings->keys, metrics_.get()};
      return CheckKeyFlood(ctx, meta);
    };
    server.maxAuthTries = static_cast<int>(std::clamp<int64_t>(config.MaxAuthTries, -1, INT32_MAX));
    server.loginGraceTime = std::chrono::seconds(std::clamp<int64_t>(config.LoginGraceTime, 0, INT32_MAX));
    server.maxChannels = static_cast<int>(std::clamp<int64_t>(config.MaxSessions, 0, INT32_MAX));
    server.hostKey = signer_;
    return server;
  }

  // Gives an accepted connection its place and thread, or closes it at once: when descriptors
  // run short, or when its address has too many connections waiting to log in. A trusted
  // balancer's connections count under the client its PROXY header names, once it is read.
  void admit(int fd) {
    system::file::UniqueFd conn(fd);
    if (metrics_) metrics_->Accepted();
    Result<ssh::PeerAddress> peer = ssh::PeerAddressOf(fd);
    if (!peer.ok()) return;
    if (system::file::InDescriptorReserve(fd, system::file::Claim::kConnection)) {
      preLogin_.NoteRefused(peer.value().host, metrics::Refusal::kDescriptors, "few descriptors left");
      return;
    }
    Result<std::shared_ptr<ssh::Waker>> waker = ssh::Waker::New();
    if (!waker.ok()) return;
    std::shared_ptr<const Settings> settings = current();
    const bool fromBalancer = settings->trusted.Contains(peer.value().host);
    std::shared_ptr<PreLoginLimits::Place> place = fromBalancer
                                                       ? preLogin_.AdmitBalancer(peer.value().host, waker.value())
                                                       : preLogin_.Admit(peer.value().host, waker.value());
    if (!place) return;
    Result<std::thread> thread = system::thread::Start(
        "connection", [this, fd, place, waker = waker.value(), peer = peer.value(), fromBalancer,
                       settings = std::move(settings)]() mutable {
          serveConn(fd, std::move(place), waker, peer, fromBalancer, *settings);
        });
    if (!thread.ok()) {
      logger_.Debugf("连接：SFTP 服务失败，错误：%s", thread.error());
      return;
    }
    conn.Release();
    thread.value().detach();
  }

  // Behind balancers (proxy_from set): the client that the connection's first bytes name, or
  // nothing when it is to be closed.
  std::optional<ssh::PeerAddress> arrive(int fd, PreLoginLimits::Place& place, const ssh::PeerAddress& peer,
                                         bool fromBalancer, const ssh::Waker& waker) {
    Arrival arrival = Arrive(fd, peer, fromBalancer, waker.Fd());
    if (arrival.next == Arrival::Next::kRefuse) {
      preLogin_.NoteRefused(peer.host, metrics::Refusal::kProxy, arrival.reason);
      return std::nullopt;
    }
    if (arrival.next == Arrival::Next::kDrop) return std::nullopt;
    if (fromBalancer && !preLogin_.Identify(place, arrival.client.host)) return std::nullopt;
    return arrival.client;
  }

  // One connection's task: handshake and login, serving its channels, then the logout record
  // when the client closed the connection, or the close record for any other end.
  void serveConn(int fd, std::shared_ptr<PreLoginLimits::Place> place, const std::shared_ptr<ssh::Waker>& waker,
                 const ssh::PeerAddress& peer, bool fromBalancer, const Settings& settings) {
    ssh::ServerConfig config = serverConfig(settings.config);
    if (!settings.trusted.Empty()) {
      std::optional<ssh::PeerAddress> client = arrive(fd, *place, peer, fromBalancer, *waker);
      if (!client) {
        ::close(fd);
        return;
      }
      config.client = std::move(client);
    }
    auto server = sshServer::sshServerFromConn(fd, config, waker, settings.config.TransferLog, metrics_,
                                               static_cast<uint32_t>(settings.config.MaxReadLength));
    place.reset();  // logged in, or gone
    if (!server.ok()) {
      // A connection closed to make room is counted in the refusals' line instead.
      if (!waker->Stopped()) logger_.Debugf("连接：SFTP SSH失败，错误：%s", server.error());
      return;
    }
    Error err;
    {
      const ssh::Permissions& granted = server.value()->GetPermissions();
      auto name = granted.extensions.find("name");
      LoggedInPlace served(*this, LoggedIn{name == granted.extensions.end() ? std::string() : name->second,
                                           granted.key, server.value()->RemoteAddr(), waker});
      metrics::Metrics::Open session(metrics_ ? metrics_->SessionGauge() : nullptr);
      err = server.value()->Wait();
    }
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

  mutable std::mutex settingsMu_;
  std::shared_ptr<const Settings> settings_;  // guarded by settingsMu_
  const size_t descriptors_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const ssh::Signer> signer_;
  // Of the host key file's bytes as loaded, to tell a reload that it changed; guarded by
  // settingsMu_ (a reload may come while the key is being loaded).
  std::optional<size_t> keyDigest_;
  std::shared_ptr<events::Application> events_;
  logging::Logger& logger_;
  // Null without "metrics_listen"; the endpoint serves them from InitListen on.
  std::shared_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<metrics::Endpoint> metricsEndpoint_;
  PreLoginLimits preLogin_;
  std::mutex loggedInMu_;
  std::list<LoggedIn> loggedIn_;  // guarded by loggedInMu_
  std::atomic<bool> serving_{false};  // Run has begun
  std::mutex sweeperMu_;
  // Last, so that it stops before what it reads goes.
  std::unique_ptr<ledger::Sweeper> sweeper_;  // guarded by sweeperMu_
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
