#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "core/sftp/config.h"
#include "sftp/permissions.h"

namespace corvane::core::sftp {

// What an account's optional keys allow, read and checked: the server reads them as it starts
// and at each reload, and refuses a configuration with an account whose keys cannot be read.
struct AccountRules {
  std::optional<corvane::sftp::Permissions> Permissions;  // absent: every right everywhere
  uint64_t QuotaBytes = 0;                                // 0: no quota
  uint64_t QuotaFiles = 0;
};

// The account's rules; fails with what is wrong with its keys ("permissions: unknown permission
// word \"x\"").
Result<AccountRules> RulesOf(const Users& account);

}  // namespace corvane::core::sftp
