#include "core/sftp/auth.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/ledger/ledger.h"
#include "core/sftp/action_events.h"
#include "core/sftp/password.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

void printPid() {
  std::string line = "PID: " + std::to_string(getpid()) + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

// What a password proved against the accounts of its name.
struct PasswordMatch {
  const Users* account = nullptr;  // the first account of the name whose entry holds the password
  std::string upgraded;            // its MD5 entry made anew as argon2id, when one is to be stored
};

// The first account with this name and password. With argon2id in play, an attempt that
// checked no argon2id entry and made none spends one hash all the same, so that neither an
// unknown name nor an MD5 entry answers sooner than an argon2id one.
PasswordMatch matchPassword(const AuthContext& ctx, const std::string& user, std::string_view password) {
  const Config& config = *ctx.config;
  PasswordMatch match;
  bool hashed = false;
  for (const auto& candidate : config.Users) {
    if (candidate.Name != user) continue;
    hashed = hashed || IsArgon2id(candidate.Pass);
    Result<bool> verified = VerifyPassword(candidate.Pass, password);
    if (!verified.Ok()) {
      ctx.logger->Errorf("login: the password entry of account %q cannot be checked: %s", user, verified.Error());
      continue;
    }
    if (verified.Value()) {
      match.account = &candidate;
      break;
    }
  }
  Result<DigestKind> kind = DigestKindOf(config.PasswordHash);
  const bool wanted = kind.Ok() && kind.Value() == DigestKind::kArgon2id;
  if (match.account != nullptr && wanted && ctx.upgrades != nullptr && !IsArgon2id(match.account->Pass)) {
    Result<std::string> digest = MakeDigest(DigestKind::kArgon2id, password);
    hashed = true;
    if (digest.Ok()) {
      match.upgraded = std::move(digest).Value();
    } else {
      ctx.logger->Errorf("login: the password entry of account %q cannot be rewritten as argon2id: %s", user,
                         digest.Error());
    }
  }
  const bool anyArgon2id =
      std::any_of(config.Users.begin(), config.Users.end(), [](const Users& u) { return IsArgon2id(u.Pass); });
  if (!hashed && (wanted || anyArgon2id)) SpendArgon2id(password);
  return match;
}

// A ledger that cannot be read, or a failure that cannot be written to it, refuses the login:
// an unusable ledger is never taken for a clean address.
Error ledgerUnusable(const AuthContext& ctx, const Error& err) {
  std::string text = Sprintf("lockout ledger cannot be used, login refused: %s", err);
  ctx.logger->Error(text);
  return Error(text);
}

// What an attempt proved against the accounts.
struct Match {
  const Users* account = nullptr;  // the account it proved, if any
  bool failed = false;             // without one: a failed login (a wrong password, a bad signature)
};

bool hasAccount(const Config& config, const std::string& user) {
  return std::any_of(config.Users.begin(), config.Users.end(), [&](const Users& u) { return u.Name == user; });
}

// How an attempt that proved no account ended, for the metrics.
metrics::LoginResult unproven(const AuthContext& ctx, const ssh::ConnMetadata& meta) {
  return hasAccount(*ctx.config, meta.user) ? metrics::LoginResult::kWrongSecret : metrics::LoginResult::kUnknownAccount;
}

void count(const AuthContext& ctx, metrics::LoginMethod method, metrics::LoginResult result) {
  if (ctx.metrics) ctx.metrics->Login(method, result);
}

// A failed attempt, for the actions.
void failed(const AuthContext& ctx, const ssh::ConnMetadata& meta, metrics::LoginResult result) {
  if (ctx.actions) ctx.actions->Fire(LoginFailedEvent(meta.user, meta.remoteAddr, result));
}

Result<ledger::Ledger> openLedger(const AuthContext& ctx, const ssh::ConnMetadata& meta) {
  return ledger::Ledger::Open(ctx.ledgerDir, meta.remoteHost, static_cast<int>(ctx.config->LockoutIpv6Prefix));
}

// The lock check of an attempt, with its ledger open: the lock text while the address is locked,
// or why the ledger cannot be used; none without a lockout (MaxAuthError 0 or less).
Error lockRefusal(const AuthContext& ctx, const Result<ledger::Ledger>& entry, metrics::LoginResult& result) {
  const Config& config = *ctx.config;
  if (config.MaxAuthError <= 0) return Error();
  Result<bool> locked = entry.Ok() ? entry.Value().Locked(std::chrono::system_clock::now()) : entry.Error();
  if (!locked.Ok()) {
    result = metrics::LoginResult::kError;
    return ledgerUnusable(ctx, locked.Error());
  }
  if (locked.Value()) {
    result = metrics::LoginResult::kLocked;
    return Error(Sprintf("登录：SFTP 失败，错误次数过多请 %d 分钟后再试！", config.MaxLockTime));
  }
  return Error();
}

// Whether the account's date and address rules let the attempt in.
LoginGate gateOf(const AuthContext& ctx, const Users& account, const ssh::ConnMetadata& meta,
                 std::chrono::system_clock::time_point now) {
  const size_t index = static_cast<size_t>(&account - ctx.config->Users.data());
  if (ctx.rules == nullptr || index >= ctx.rules->Size()) return LoginGate::kOpen;
  return GateOf(ctx.rules->At(index), now, meta.remoteHost);
}

// What the first account of the user's name that the date or address rules shut out says;
// kOpen when they shut out none. It depends on the name alone, never on the secret.
LoginGate nameGate(const AuthContext& ctx, const ssh::ConnMetadata& meta, std::chrono::system_clock::time_point now) {
  for (const Users& account : ctx.config->Users) {
    if (account.Name != meta.user) continue;
    if (LoginGate gate = gateOf(ctx, account, meta, now); gate != LoginGate::kOpen) return gate;
  }
  return LoginGate::kOpen;
}

// One failed login in the address's ledger.
void countFailure(const AuthContext& ctx, const Result<ledger::Ledger>& entry) {
  const Config& config = *ctx.config;
  Error err = entry.Ok() ? entry.Value().CountFailure(std::chrono::system_clock::now(), config.MaxAuthError,
                                                      config.MaxLockTime)
                         : entry.Error();
  if (err) ledgerUnusable(ctx, err);
}

// The attempt's part that meets the ledger, as one step under the lockout folder's lock: the
// lock check, the account search (a password's found before, outside the lock), then the
// failure's count or, for a login, the removal of the ledger. Another login or an operator's
// command cannot come between the check and the update.
// The account; nullptr when the attempt proved nothing and failed nothing (a key that no
// account holds); or the failure. result: how the attempt ended, for the metrics (a key passed
// over counts as a wrong key, or an unknown account).
Result<const Users*> checkAccount(const AuthContext& ctx, const ssh::ConnMetadata& meta,
                                  const std::function<Match()>& match, bool login, metrics::LoginResult& result) {
  using metrics::LoginResult;
  Result<ledger::Ledger> entry = openLedger(ctx, meta);
  if (Error refused = lockRefusal(ctx, entry, result)) return refused;
  Match found = match();
  result = unproven(ctx, meta);
  // Unless the attempt proved an account that its day and address let in, the name decides,
  // whatever the secret proved: a refusal that differed between a right and a wrong secret
  // would tell which it was.
  const auto now = std::chrono::system_clock::now();
  LoginGate gate = LoginGate::kOpen;
  if (found.failed || (found.account != nullptr && gateOf(ctx, *found.account, meta, now) != LoginGate::kOpen)) {
    gate = nameGate(ctx, meta, now);
  }
  if (found.failed || gate != LoginGate::kOpen) {
    countFailure(ctx, entry);
    if (gate == LoginGate::kExpired) {
      result = LoginResult::kExpired;
      return Error(Sprintf("登录：SFTP 失败，账号已过期：%q", meta.user));
    }
    if (gate == LoginGate::kAddress) {
      result = LoginResult::kAddress;
      // The client is answered as for a wrong password; only the log says why.
      ctx.logger->Infof("login refused: account %q does not log in from %s (allow_from)", meta.user, meta.remoteHost);
    }
    return Error(Sprintf("登录：SFTP 失败，账号或密码错误：%q", meta.user));
  }
  if (found.account == nullptr) return found.account;
  if (!found.account->Enabled) {
    result = LoginResult::kDisabled;
    return Error(Sprintf("登录：SFTP 失败，账号已暂停使用：%q", meta.user));
  }
  result = LoginResult::kSuccess;
  // Without a lockout (MaxAuthError 0 or less) the ledger need not be usable for a login.
  if (login && entry.Ok()) entry.Value().Remove();
  return found.account;
}

// The first account of this name that holds the key.
const Users* findKeyAccount(const AuthContext& ctx, const std::string& user, const ssh::PublicKey& key) {
  if (ctx.keys == nullptr) return nullptr;
  const std::vector<Users>& accounts = ctx.config->Users;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].Name == user && ctx.keys->Holds(i, key)) return &accounts[i];
  }
  return nullptr;
}

// A login's effects: the "PID:" line, the login event and record; the permissions it grants.
ssh::Permissions loggedIn(const AuthContext& ctx, const ssh::ConnMetadata& meta, const Users& account) {
  std::string message =
      Sprintf("已登录：SFTP 成功，用户名：%s，目录：%s，客户端：%s", meta.user, account.Root, meta.remoteAddr);
  printPid();
  ssh::Permissions permissions;
  permissions.extensions = {{"name", account.Name}, {"root", account.Root}};
  ctx.events->CallEvent("onClientLogin", events::Callback{message, ExtensionsParam(permissions)});
  ctx.logger->Info(message);
  if (ctx.actions) ctx.actions->Fire(LoginEvent(account.Name, account.Root, meta.remoteAddr));
  return permissions;
}

}  // namespace

formatter::util::Value ExtensionsParam(const ssh::Permissions& permissions) {
  formatter::util::Value param = formatter::util::Value::object();
  for (const auto& [key, value] : permissions.extensions) param[key] = value;
  return param;
}

Result<ssh::Permissions> CheckPassword(const AuthContext& ctx, const ssh::ConnMetadata& meta, std::string_view password) {
  using metrics::LoginMethod;
  if (ctx.config->Users.empty()) {
    count(ctx, LoginMethod::kPassword, metrics::LoginResult::kUnknownAccount);
    failed(ctx, meta, metrics::LoginResult::kUnknownAccount);
    return Error("登录：SFTP 失败，未设置权限组");
  }
  metrics::LoginResult result = metrics::LoginResult::kError;
  // A locked address is refused before its password costs a hash.
  if (ctx.config->MaxAuthError > 0) {
    if (Error refused = lockRefusal(ctx, openLedger(ctx, meta), result)) {
      count(ctx, LoginMethod::kPassword, result);
      failed(ctx, meta, result);
      return refused;
    }
  }
  PasswordMatch found = matchPassword(ctx, meta.user, password);
  Result<const Users*> account =
      checkAccount(ctx, meta, [&] { return Match{found.account, found.account == nullptr}; }, true, result);
  count(ctx, LoginMethod::kPassword, result);
  if (!account.Ok()) {
    failed(ctx, meta, result);
    return account.Error();
  }
  if (!found.upgraded.empty()) ctx.upgrades->Ask(account.Value()->Name, account.Value()->Pass, found.upgraded);
  return loggedIn(ctx, meta, *account.Value());
}

ssh::KeyAnswer CheckPublicKey(const AuthContext& ctx, const ssh::ConnMetadata& meta, const ssh::PublicKey& key,
                              ssh::KeyProof proof) {
  using Kind = ssh::KeyAnswer::Kind;
  // A key that no account of the name holds proves and fails nothing: no ledger, no lock.
  if (findKeyAccount(ctx, meta.user, key) == nullptr) {
    count(ctx, metrics::LoginMethod::kPublicKey, unproven(ctx, meta));
    return {Kind::kPassOver, {}, ""};
  }
  metrics::LoginResult result = metrics::LoginResult::kError;
  Result<const Users*> account = checkAccount(
      ctx, meta,
      [&] {
        const Users* found = findKeyAccount(ctx, meta.user, key);
        if (proof == ssh::KeyProof::kBadSignature) return Match{nullptr, found != nullptr};
        return Match{found, false};
      },
      proof == ssh::KeyProof::kSigned, result);
  // A key offered and found good is no login yet: its signed request decides.
  if (proof != ssh::KeyProof::kOffered || result != metrics::LoginResult::kSuccess) {
    count(ctx, metrics::LoginMethod::kPublicKey, result);
  }
  if (!account.Ok()) {
    failed(ctx, meta, result);
    return {Kind::kRefuse, {}, account.Error().Message()};
  }
  if (account.Value() == nullptr) return {Kind::kPassOver, {}, ""};
  if (proof == ssh::KeyProof::kOffered) return {Kind::kAccept, {}, ""};
  return {Kind::kAccept, loggedIn(ctx, meta, *account.Value()), ""};
}

std::string CheckKeyFlood(const AuthContext& ctx, const ssh::ConnMetadata& meta) {
  count(ctx, metrics::LoginMethod::kPublicKey, unproven(ctx, meta));
  failed(ctx, meta, unproven(ctx, meta));
  countFailure(ctx, openLedger(ctx, meta));
  return Sprintf("登录：SFTP 失败，账号或密码错误：%q", meta.user);
}

}  // namespace corvane::core::sftp
