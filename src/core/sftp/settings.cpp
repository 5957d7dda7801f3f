// The settings in force and their reload.
#include "core/sftp/settings.h"

#include <functional>

#include "system/file/file.h"

namespace corvane::core::sftp {

namespace {

// A bad proxy_from trusts nobody; the start refuses to listen with it and a reload refuses it
// (CheckSettings).
net::AddressList trustedOf(const Config& config) {
  Result<net::AddressList> trusted = net::AddressList::Parse(config.ProxyFrom);
  return trusted.Ok() ? std::move(trusted).Value() : net::AddressList();
}

// Good enough to notice a change: the digest stays in memory and is compared within one process,
// and std::hash promises equal results only within one run.
size_t digestOf(std::string_view pem) { return std::hash<std::string_view>{}(pem); }

}  // namespace

RunningSettings::RunningSettings(Config config, std::string workingPath, logging::Logger& logger)
    : workingPath_(std::move(workingPath)), logger_(logger) {
  // The derived parts are built while config is still whole; the Settings below moves it away.
  net::AddressList trusted = trustedOf(config);
  AccountKeys keys(config.Users);
  RulesByAccount rules(config.Users, config.AtomicUploads > 0);
  current_ = std::make_shared<const Settings>(
      Settings{std::move(config), std::move(trusted), std::move(keys), std::move(rules)});
}

// The lock covers only the pointer copy. The caller's pointer keeps that snapshot alive and
// unchanged after a later reload.
std::shared_ptr<const Settings> RunningSettings::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RunningSettings::NoteHostKey(std::string_view pem) {
  std::lock_guard lock(mu_);
  keyDigest_ = digestOf(pem);
}

std::shared_ptr<const Settings> RunningSettings::Reload(std::string_view directory, std::string_view name) {
  bool usersNotList = false;
  Result<Config> next = ReadConfig(directory, name, &usersNotList);
  Error unusable = next.Ok() ? CheckSettings(next.Value()) : next.Error();
  if (unusable) {
    logger_.Errorf("reload: the configuration file cannot be used, the running configuration stays: %s", unusable);
    return nullptr;
  }
  Config& config = next.Value();
  // Holding the pointer keeps was valid even if ReplaceDigest swaps current_ meanwhile.
  std::shared_ptr<const Settings> running = Current();
  const Config& was = running->config;
  // Comes before the key file is read, so that KeyPath below is the running one.
  KeepBoundAtStart(was, config, [this](std::string_view key) {
    logger_.Warnf("reload: %s changed, which takes effect at the next start", key);
  });
  Result<std::string> pem = system::file::ReadAll(workingPath_ + config.KeyPath);
  std::optional<size_t> loaded;
  {
    std::lock_guard lock(mu_);
    loaded = keyDigest_;
  }
  // Without a noted key there is nothing to compare; a key file that can no longer be read counts
  // as changed.
  if (loaded && (!pem.Ok() || digestOf(pem.Value()) != *loaded)) {
    logger_.Warnf("reload: the host key file changed, which takes effect at the next start");
  }
  // Settled before the keys and rules are built, so that they match the accounts kept.
  if (usersNotList) {
    logger_.Errorf("reload: \"users\" is not a list, the running accounts stay");
    config.Users = was.Users;
  }
  logger_.SetLevel(config.Debug ? "debug" : "info");
  logger_.SetTimeFormat(config.TimeFormat);
  // Counted now, as config is moved from before the last log line.
  const size_t accounts = config.Users.size();
  AccountKeys keys(config.Users);
  LogKeyProblems(keys, logger_);
  net::AddressList trusted = trustedOf(config);
  RulesByAccount rules(config.Users, config.AtomicUploads > 0);
  auto reloaded = std::make_shared<const Settings>(
      Settings{std::move(config), std::move(trusted), std::move(keys), std::move(rules)});
  {
    std::lock_guard lock(mu_);
    current_ = reloaded;
  }
  logger_.Infof("reload: the configuration file is read again: %d accounts", accounts);
  return reloaded;
}

// The lock is held from copy to swap, so that no reload can land in between and be overwritten by
// the older copy.
void RunningSettings::ReplaceDigest(std::string_view name, std::string_view was, const std::string& digest) {
  std::lock_guard lock(mu_);
  // The settings in force are shared with the logins under way: the change goes into a copy.
  auto next = std::make_shared<Settings>(*current_);
  bool replaced = false;
  for (Users& account : next->config.Users) {
    // Both must match: with two entries of one name, only the one still holding was changes, and
    // an entry reloaded with another "pass" is left alone.
    if (account.Name != name || account.Pass != was) continue;
    account.Pass = digest;
    replaced = true;
  }
  // Without a match the copy is dropped and current_ stays the same object.
  if (replaced) current_ = std::move(next);
}

void LogKeyProblems(const AccountKeys& keys, logging::Logger& logger) {
  for (const std::string& problem : keys.Problems()) logger.Error(problem);
}

}  // namespace corvane::core::sftp
