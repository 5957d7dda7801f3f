#include "core/sftp/account_rules.h"

#include <string>

namespace corvane::core::sftp {

namespace {

Result<uint64_t> Quota(const std::optional<int64_t>& value, const char* key) {
  if (!value) return uint64_t{0};
  if (*value < 0) return Error(std::string(key) + ": not a whole number from 0 on");
  return static_cast<uint64_t>(*value);
}

}  // namespace

Result<AccountRules> RulesOf(const Users& account) {
  if (!account.Malformed.empty()) return Error(account.Malformed);
  AccountRules rules;
  if (account.Permissions) {
    Result<corvane::sftp::Permissions> permissions = corvane::sftp::Permissions::Parse(*account.Permissions);
    if (!permissions.Ok()) return Error::Wrap(permissions.Error(), "permissions");
    rules.Permissions = std::move(permissions).Value();
  }
  Result<uint64_t> bytes = Quota(account.QuotaBytes, "quota_bytes");
  if (!bytes.Ok()) return bytes.Error();
  rules.QuotaBytes = bytes.Value();
  Result<uint64_t> files = Quota(account.QuotaFiles, "quota_files");
  if (!files.Ok()) return files.Error();
  rules.QuotaFiles = files.Value();
  return rules;
}

}  // namespace corvane::core::sftp
