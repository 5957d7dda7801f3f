#include "core/sftp/account_rules.h"

#include <string>

namespace corvane::core::sftp {

namespace {

Result<uint64_t> QuotaOf(const std::optional<int64_t>& value, const char* key) {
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
  Result<uint64_t> bytes = QuotaOf(account.QuotaBytes, "quota_bytes");
  if (!bytes.Ok()) return bytes.Error();
  Result<uint64_t> files = QuotaOf(account.QuotaFiles, "quota_files");
  if (!files.Ok()) return files.Error();
  if (bytes.Value() > 0 || files.Value() > 0) {
    rules.Quota = std::make_shared<corvane::sftp::Quota>(account.Root, bytes.Value(), files.Value());
  }
  return rules;
}

Error CheckRulesDistinct(const std::vector<Users>& accounts) {
  for (size_t i = 0; i < accounts.size(); ++i) {
    for (size_t j = i + 1; j < accounts.size(); ++j) {
      const Users& a = accounts[i];
      const Users& b = accounts[j];
      if (a.Name == b.Name && a.Root == b.Root &&
          (a.Permissions != b.Permissions || a.QuotaBytes != b.QuotaBytes || a.QuotaFiles != b.QuotaFiles)) {
        return Error("two entries with this name and root have different permissions or quotas");
      }
    }
  }
  return Error();
}

RulesByAccount::RulesByAccount(const std::vector<Users>& accounts) {
  for (const Users& account : accounts) accounts_.push_back({account.Name, account.Root, RulesOf(account)});
}

AccountRules RulesByAccount::For(const std::string& name, const std::string& root) const {
  for (const Entry& entry : accounts_) {
    if (entry.name == name && entry.root == root && entry.rules.Ok()) return entry.rules.Value();
  }
  AccountRules none;
  none.Permissions = corvane::sftp::Permissions();
  return none;
}

}  // namespace corvane::core::sftp
