#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/sftp/config.h"
#include "sftp/permissions.h"
#include "sftp/quota.h"

namespace corvane::core::sftp {

// What an account's optional keys allow, read and checked: the server reads them as it starts
// and at each reload, and refuses a configuration with an account whose keys cannot be read.
struct AccountRules {
  std::optional<corvane::sftp::Permissions> Permissions;  // absent: every right everywhere
  // The quota and the usage counted against it, shared by the account's sessions until the
  // next reload; null without a quota.
  std::shared_ptr<corvane::sftp::Quota> Quota;
};

// The account's rules; fails with what is wrong with its keys ("permissions: unknown permission
// word \"x\"").
Result<AccountRules> RulesOf(const Users& account);

// Refuses accounts that one login could not be told apart by: two entries with one name and
// one root (which only their passwords or keys tell apart) whose session rules differ.
Error CheckRulesDistinct(const std::vector<Users>& accounts);

// The rules of every account, for the sessions of its logins, which know the account by its
// name and root.
class RulesByAccount {
 public:
  RulesByAccount() = default;
  explicit RulesByAccount(const std::vector<Users>& accounts);

  // The rules of the account with this name and root. An account that is not there any more
  // (a reload removed it), or whose keys cannot be read, has no right anywhere.
  AccountRules For(const std::string& name, const std::string& root) const;

 private:
  struct Entry {
    std::string name;
    std::string root;
    Result<AccountRules> rules;
  };
  std::vector<Entry> accounts_;
};

}  // namespace corvane::core::sftp
