#include "core/sftp/auth.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "core/sftp/ledger.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

// Attempts from one address on several connections take turns with its ledger, so that
// parallel guesses are all counted.
std::mutex ledgerMu;

bool sameDigest(const std::string& stored, const std::string& digest) {
  return stored.size() == digest.size() && CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0;
}

void printPid() {
  std::string line = "PID: " + std::to_string(getpid()) + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

formatter::util::Value ExtensionsParam(const ssh::Permissions& permissions) {
  formatter::util::Value param = formatter::util::Value::object();
  for (const auto& [key, value] : permissions.extensions) param[key] = value;
  return param;
}

Result<ssh::Permissions> CheckPassword(const AuthContext& ctx, const ssh::ConnMetadata& meta, std::string_view password) {
  const Config& config = *ctx.config;
  const std::string& user = meta.user;
  Ledger ledger(ctx.ledgerDir, meta.remoteHost);
  if (config.Users.empty()) return Error("登录：SFTP 失败，未设置权限组");
  if (config.MaxAuthError > 0 && ledger.Locked(std::chrono::system_clock::now())) {
    return Error(Sprintf("登录：SFTP 失败，错误次数过多请 %d 分钟后再试！", config.MaxLockTime));
  }

  std::string digest = formatter::util::Md5(password);
  const Users* account = nullptr;
  for (const auto& candidate : config.Users) {
    if (candidate.Name == user && sameDigest(candidate.Pass, digest)) {
      account = &candidate;
      break;
    }
  }
  if (account == nullptr) {
    {
      std::lock_guard lock(ledgerMu);
      ledger.CountFailure(std::chrono::system_clock::now(), config.MaxAuthError, config.MaxLockTime);
    }
    return Error(Sprintf("登录：SFTP 失败，账号或密码错误：%q", user));
  }
  if (!account->Enabled) return Error(Sprintf("登录：SFTP 失败，账号已暂停使用：%q", user));

  {
    std::lock_guard lock(ledgerMu);
    ledger.Remove();
  }
  std::string message = Sprintf("已登录：SFTP 成功，用户名：%s，目录：%s，客户端：%s", user, account->Root, meta.remoteAddr);
  printPid();
  ssh::Permissions permissions{{{"name", account->Name}, {"root", account->Root}}};
  ctx.events->CallEvent("onClientLogin", events::Callback{message, ExtensionsParam(permissions)});
  ctx.logger->Info(message);
  return permissions;
}

}  // namespace corvane::core::sftp
