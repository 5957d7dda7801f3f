// The rewrites of MD5 password entries as argon2id after logins.
#include "core/sftp/digest_upgrades.h"

#include "system/thread/thread.h"

namespace corvane::core::sftp {

DigestUpgrades::DigestUpgrades(RunningSettings& settings, ConfigFile file, logging::Logger& logger)
    : settings_(settings), file_(std::move(file)), logger_(logger) {}

DigestUpgrades::~DigestUpgrades() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  asked_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void DigestUpgrades::Ask(std::string name, std::string was, std::string digest) {
  Rewrite r{std::move(name), std::move(was), std::move(digest)};
  {
    std::lock_guard lock(mu_);
    if (!worker_.joinable()) {
      Result<std::thread> started = system::thread::Start("digest upgrade", [this] { work(); });
      if (started.Ok()) worker_ = std::move(started).Value();
    }
    if (worker_.joinable()) {
      queue_.push_back(std::move(r));
      asked_.notify_one();
      return;
    }
  }
  // Without a thread to give it, the login waits for its rewrite rather than lose it.
  rewrite(r);
}

void DigestUpgrades::work() {
  for (;;) {
    std::unique_lock lock(mu_);
    asked_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Rewrite r = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    rewrite(r);
  }
}

void DigestUpgrades::rewrite(const Rewrite& r) {
  Result<ConfigEdit> edit = ConfigEdit::Begin(file_.directory, file_.name);
  Error err = edit.Error();
  bool held = false;
  if (edit.Ok()) {
    std::vector<Users>& accounts = edit.Value().Record().Users;
    for (Users& account : accounts) {
      if (account.Name != r.name || account.Pass != r.was) continue;
      account.Pass = r.digest;
      held = true;
    }
    // Only the accounts go back: the file's other settings stay as they are.
    nlohmann::json values = nlohmann::json::object();
    values["users"] = accounts;
    if (held) err = edit.Value().Save(values);
  }
  if (err) {
    logger_.Errorf("login: the password entry of account %q cannot be rewritten as argon2id: %s", r.name, err);
    return;
  }
  // Also when the file no longer held the entry (a command changed it since the server read
  // it): the running one is replaced by an entry of the same password, until a reload.
  settings_.ReplaceDigest(r.name, r.was, r.digest);
  if (held) logger_.Infof("login: the password entry of account %q is rewritten as argon2id", r.name);
}

}  // namespace corvane::core::sftp
