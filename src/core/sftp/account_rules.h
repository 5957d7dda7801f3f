#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/net/address_list.h"
#include "core/sftp/config.h"
#include "sftp/permissions.h"

namespace corvane::core::sftp {

// What an account's optional keys allow, read and checked: the server reads them as it starts
// and at each reload, and refuses a configuration with an account whose keys cannot be read.
struct AccountRules {
  std::optional<corvane::sftp::Permissions> Permissions;  // absent: every right everywhere
  uint64_t QuotaBytes = 0;                                // 0: no quota
  uint64_t QuotaFiles = 0;
  // Of "expires": the first moment the account no longer logs in. Absent: no end.
  std::optional<std::chrono::system_clock::time_point> EndsAt;
  std::optional<net::AddressList> AllowFrom;  // absent: any address
};

// The account's rules; fails with what is wrong with its keys ("permissions: unknown permission
// word \"x\"").
Result<AccountRules> RulesOf(const Users& account);

// The end of an "expires" day: the account works through that day, so it ends at the start of
// the next one in the server's local time zone. Fails on a text that is not a day of the
// calendar written YYYY-MM-DD.
Result<std::chrono::system_clock::time_point> ExpiryEnd(std::string_view day);

// Whether the date and address rules let a login in at now from host (an address literal, the
// client's as the server sees it), or why not.
enum class LoginGate { kOpen, kExpired, kAddress };
LoginGate GateOf(const AccountRules& rules, std::chrono::system_clock::time_point now, std::string_view host);

}  // namespace corvane::core::sftp
