// The login checks of every connection, and the logins being served, which a reload may end.
#include "core/sftp/logins.h"

#include <algorithm>
#include <chrono>

#include "core/sftp/auth.h"

namespace corvane::core::sftp {

namespace {

// Whether the accounts of settings still let this login in as it did: an enabled account of
// its name that, for a key login, holds its key.
bool stillAllowed(const Settings& settings, const Logins::Login& login) {
  const std::vector<Users>& accounts = settings.config.Users;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].Name != login.account || !accounts[i].Enabled) continue;
    if (!login.key || settings.keys.Holds(i, *login.key)) return true;
  }
  return false;
}

}  // namespace

Logins::Logins(const RunningSettings& settings, std::string ledgerDir, std::shared_ptr<events::Application> events,
               logging::Logger& logger, metrics::Metrics* metrics, DigestUpgrades* upgrades,
               actions::Actions* actions)
    : settings_(settings), ledgerDir_(std::move(ledgerDir)), events_(std::move(events)), logger_(logger),
      metrics_(metrics), upgrades_(upgrades), actions_(actions) {}

ssh::ServerConfig Logins::ServerConfigFor(const Config& config, std::shared_ptr<const ssh::Signer> hostKey) const {
  ssh::ServerConfig server;
  // The settings in force hold the AuthContext's config, keys and rules for as long as the check runs.
  auto context = [this](const Settings& settings) {
    return AuthContext{&settings.config, ledgerDir_, events_, &logger_, &settings.keys, metrics_, &settings.rules, upgrades_,
                       actions_};
  };
  server.passwordCallback = [this, context](const ssh::ConnMetadata& meta, std::string_view password) {
    std::shared_ptr<const Settings> settings = settings_.Current();
    return CheckPassword(context(*settings), meta, password);
  };
  server.publicKeyCallback = [this, context](const ssh::ConnMetadata& meta, const ssh::PublicKey& key,
                                             ssh::KeyProof proof) {
    std::shared_ptr<const Settings> settings = settings_.Current();
    return CheckPublicKey(context(*settings), meta, key, proof);
  };
  server.keyFloodCallback = [this, context](const ssh::ConnMetadata& meta) {
    std::shared_ptr<const Settings> settings = settings_.Current();
    return CheckKeyFlood(context(*settings), meta);
  };
  server.maxAuthTries = static_cast<int>(std::clamp<int64_t>(config.MaxAuthTries, -1, INT32_MAX));
  server.loginGraceTime = std::chrono::seconds(std::clamp<int64_t>(config.LoginGraceTime, 0, INT32_MAX));
  server.maxChannels = static_cast<int>(std::clamp<int64_t>(config.MaxSessions, 0, INT32_MAX));
  server.hostKey = std::move(hostKey);
  return server;
}

std::unique_ptr<Logins::Held> Logins::Hold(Login login) {
  std::list<Login>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = served_.insert(served_.end(), std::move(login));
  }
  endIfRevoked(*settings_.Current(), *entry);
  return std::unique_ptr<Held>(new Held(*this, entry));
}

Logins::Held::~Held() {
  std::lock_guard lock(logins_.mu_);
  logins_.served_.erase(entry_);
}

// An entry's fields never change while it is held, and the waker is thread-safe.
void Logins::endIfRevoked(const Settings& settings, const Login& login) {
  if (stillAllowed(settings, login) || login.waker->Stopped()) return;
  logger_.Infof("reload: account %q no longer logs in as it did (removed, disabled or its key removed), "
                "its connection from %s ends",
                login.account, login.client);
  login.waker->Stop();
}

void Logins::EndRevoked(const Settings& settings) {
  std::lock_guard lock(mu_);
  for (const Login& login : served_) endIfRevoked(settings, login);
}

}  // namespace corvane::core::sftp
