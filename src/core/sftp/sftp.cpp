#include "core/sftp/sftp.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/actions/pool.h"
#include "core/actions/settings.h"
#include "core/ledger/ledger.h"
#include "core/ledger/sweep.h"
#include "core/metrics/endpoint.h"
#include "core/sftp/acceptor.h"
#include "core/sftp/admission.h"
#include "core/sftp/connections.h"
#include "core/sftp/digest_upgrades.h"
#include "core/sftp/logins.h"
#include "core/sftp/settings.h"
#include "formatter/util/format.h"
#include "formatter/util/path.h"
#include "system/file/descriptors.h"
#include "system/file/file.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

std::string workingPath() {
  Result<std::string> path = formatter::util::GetCurrentPath();
  return path.Ok() ? path.Value() : "";
}

// The actions of config; none when it holds some that cannot be used, which the start refuses
// (CheckSettings) and a reload never puts in force.
actions::ActionList actionsOf(const Config& config) {
  Result<actions::ActionList> list = actions::ParseActions(config.Actions);
  return list.Ok() ? std::move(list).Value() : actions::ActionList{};
}

// The server's parts wired together: the settings in force, admission before login, the login
// checks, the connections, and what runs beside them (metrics endpoint, ledger sweep).
class application final : public Application {
 public:
  application(const Config& config, std::optional<ConfigFile> file)
      : settings_(config, workingPath(), logging::Default()),
        upgrades_(file ? std::make_unique<DigestUpgrades>(settings_, std::move(*file), logging::Default()) : nullptr),
        descriptors_(system::file::RaiseDescriptorLimit()),
        events_(events::New()),
        logger_(logging::Default()),
        metrics_(config.MetricsListen.empty() ? nullptr : std::make_shared<metrics::Metrics>()),
        actions_(logger_, metrics_.get()),
        admission_(Admission::LimitsOf(config, descriptors_), logger_, metrics_.get()),
        logins_(settings_, ledger::Folder(workingPath()), events_, logger_, metrics_.get(), upgrades_.get(), &actions_) {
    actions_.Use(actionsOf(config));
    UseLogSettings(logger_, config);
    logger_.Debugf("初始化：SFTP 服务");
  }

  ssh::ServerConfig BasicServerConfig() override {
    return logins_.ServerConfigFor(settings_.Current()->config, signer_);
  }

  void CloseListen() override {
    std::lock_guard lock(listenerMu_);
    if (!listener_) return;
    if (Error err = listener_->Close()) {
      logger_.Debugf("关闭：SFTP 端口失败，错误：%s", err);
    } else {
      logger_.Debugf("关闭：SFTP 端口成功");
    }
  }

  std::shared_ptr<events::Application> Events() override { return events_; }
  Config GetConfig() const override { return settings_.Current()->config; }
  logging::Logger& Logger() override { return logger_; }

  Result<std::shared_ptr<const ssh::Signer>> InitSigner() override {
    std::string path = workingPath() + settings_.Current()->config.KeyPath;
    Result<std::string> pem = system::file::ReadAll(path);
    if (!pem.Ok()) return Error(Sprintf("读取：SFTP 秘钥失败，错误：%s", pem.Error()));
    auto signer = ssh::ParsePrivateKey(pem.Value());
    if (!signer.Ok()) return Error(Sprintf("解析：SFTP 秘钥失败，错误：%s", signer.Error()));
    signer_ = signer.Value();
    settings_.NoteHostKey(pem.Value());
    logger_.Debugf("初始化：SFTP 秘钥");
    return signer_;
  }

  Error InitListen() override {
    const Config& config = settings_.Current()->config;
    auto refused = [](const Error& why) { return Error(Sprintf("监听：SFTP 端口失败，错误：%s", why)); };
    // It does not serve with balancers, a lockout, a READ length or accounts other than the
    // operator meant: fewer balancers than listed would refuse their clients.
    if (Error err = CheckSettings(config)) return refused(err);
    auto listener = Listen(Sprintf("%s:%d", config.Host, config.Port));
    if (!listener.Ok()) return refused(listener.Error());
    {
      // A stop that came first leaves Run nothing to accept.
      std::lock_guard lock(listenerMu_);
      listener_ = std::move(listener.Value());
      if (stopping_) listener_->Close();
    }
    if (metrics_) {
      auto endpoint = metrics::Endpoint::Start(config.MetricsListen, metrics_, ledger::Folder(workingPath()));
      if (!endpoint.Ok()) return refused(endpoint.Error());
      metricsEndpoint_ = std::move(endpoint).Value();
      logger_.Infof("metrics: served at http://%s/metrics", config.MetricsListen);
    }
    logger_.Debugf("初始化：SFTP 端口");
    return Error();
  }

  void Reload(std::string_view directory, std::string_view name) override {
    std::shared_ptr<const Settings> reloaded = settings_.Reload(directory, name);
    if (!reloaded) return;
    actions_.Use(actionsOf(reloaded->config));
    logins_.EndRevoked(*reloaded);
    if (serving_) sweepWhenSet();
  }

  void Run() override {
    LogKeyProblems(settings_.Current()->keys, logger_);
    serving_ = true;
    sweepWhenSet();
    parts_.emplace(
        ConnectionParts{settings_, admission_, logins_, signer_, events_, logger_, metrics_, connections_.Closing(), actions_});
    AcceptUntilClosed(
        *listener_,
        [this](int fd) {
          std::optional<Admitted> admitted = admission_.Admit(fd, settings_.Current());
          if (!admitted) return;
          if (Error err = connections_.Start(std::make_unique<Connection>(std::move(*admitted), *parts_))) {
            logger_.Debugf("连接：SFTP 服务失败，错误：%s", err);
          }
        },
        logger_);
  }

  void Shutdown(std::chrono::seconds grace, const std::function<bool()>& stopAgain) override {
    {
      std::lock_guard lock(listenerMu_);
      stopping_ = true;
    }
    CloseListen();
    connections_.Close();
    if (grace > std::chrono::seconds(0)) waitForConnections(grace, stopAgain);
    connections_.EndAll();
    // After the connections, whose ends are events too.
    actions_.Stop(actions::kStopWait);
  }

 private:
  // The grace of a stop: the logged-in connections go on until they end, grace has passed, or
  // the stop is asked for again.
  void waitForConnections(std::chrono::seconds grace, const std::function<bool()>& stopAgain) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    size_t open = connections_.Size();
    if (open == 0) return;
    logger_.Infof("stop: %d connections may go on for up to %d seconds", open, grace.count());
    while (!connections_.WaitUntilEmpty(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))) {
      const char* why = std::chrono::steady_clock::now() >= deadline ? "the grace time has passed"
                        : stopAgain && stopAgain()                    ? "the stop was asked for again"
                                                                      : nullptr;
      if (why != nullptr) {
        logger_.Infof("stop: %s, %d connections end", why, connections_.Size());
        return;
      }
    }
  }

  // The sweep that forgets old ledgers, started once lockout_forget_after is set (at the start or
  // a reload); it then follows the setting in force.
  void sweepWhenSet() {
    std::lock_guard lock(sweeperMu_);
    if (sweeper_ || settings_.Current()->config.LockoutForgetAfter <= 0) return;
    auto sweeper = ledger::Sweeper::Start(
        ledger::Folder(workingPath()), [this] { return settings_.Current()->config.LockoutForgetAfter; },
        [this](const Result<size_t>& forgotten) {
          if (!forgotten.Ok()) {
            logger_.Errorf("lockout: old ledgers cannot be forgotten: %s", forgotten.Error());
          } else if (forgotten.Value() > 0) {
            logger_.Debugf("lockout: %d old ledgers forgotten", forgotten.Value());
          }
        });
    if (!sweeper.Ok()) {
      logger_.Errorf("lockout: old ledgers cannot be forgotten: %s", sweeper.Error());
      return;
    }
    sweeper_ = std::move(sweeper).Value();
  }

  RunningSettings settings_;
  std::unique_ptr<DigestUpgrades> upgrades_;  // null without the configuration file
  const size_t descriptors_;
  std::mutex listenerMu_;
  std::unique_ptr<Listener> listener_;  // set by InitListen, closed under listenerMu_
  bool stopping_ = false;               // Shutdown has begun; guarded by listenerMu_
  std::shared_ptr<const ssh::Signer> signer_;
  std::shared_ptr<events::Application> events_;
  logging::Logger& logger_;
  // Null without "metrics_listen"; the endpoint serves them from InitListen on.
  std::shared_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<metrics::Endpoint> metricsEndpoint_;
  // Before what calls for its actions, so that it outlives them.
  actions::Actions actions_;
  Admission admission_;
  Logins logins_;
  std::atomic<bool> serving_{false};  // Run has begun
  std::mutex sweeperMu_;
  std::unique_ptr<ledger::Sweeper> sweeper_;  // guarded by sweeperMu_
  std::optional<ConnectionParts> parts_;  // set as Run begins
  // Last, so that the connections end before anything they use goes.
  ConnectionSet connections_;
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

void UseLogSettings(logging::Logger& logger, const Config& config) {
  if (config.Debug) logger.SetLevel("debug");
  logger.SetTimeFormat(config.TimeFormat);
}

std::shared_ptr<Application> New(std::vector<Config> configs) {
  tuneAllocator();
  return std::make_shared<application>(configs.empty() ? Config{} : configs.front(), std::nullopt);
}

std::shared_ptr<Application> New(const Config& config) { return New(std::vector<Config>{config}); }

std::shared_ptr<Application> New(const Config& config, ConfigFile file) {
  tuneAllocator();
  return std::make_shared<application>(config, std::move(file));
}

}  // namespace corvane::core::sftp
