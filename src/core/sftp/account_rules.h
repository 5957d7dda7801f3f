#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/net/address_list.h"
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
  // Of "expires": the first moment the account no longer logs in. Absent: no end.
  std::optional<std::chrono::system_clock::time_point> EndsAt;
  std::optional<net::AddressList> AllowFrom;  // absent: any address
  // Uploads that make or truncate a file are written under a hidden name until closed whole;
  // the account's first session removes what a stopped server left of them (once per reading of
  // the rules), before it serves.
  bool AtomicUploads = false;
  std::shared_ptr<std::once_flag> LeftoversRemoved;  // set with AtomicUploads
};

// The account's rules; fails with what is wrong with its keys ("permissions: unknown permission
// word \"x\""). atomicUploads: the top-level setting, which the account's own key overrides.
Result<AccountRules> RulesOf(const Users& account, bool atomicUploads);

// Refuses accounts that one login could not be told apart by: two entries with one name and
// one root (which only their passwords or keys tell apart) whose session rules differ.
Error CheckRulesDistinct(const std::vector<Users>& accounts);

// The rules of every account: for its logins, by its place in the list, and for the sessions
// of a login, which know the account by its name and root. An account whose keys cannot be read
// (which the start and a reload refuse first) has no right anywhere and logs in from nowhere.
class RulesByAccount {
 public:
  RulesByAccount() = default;
  // atomicUploads: the top-level setting (see RulesOf).
  RulesByAccount(const std::vector<Users>& accounts, bool atomicUploads);

  size_t Size() const { return accounts_.size(); }
  const AccountRules& At(size_t index) const { return accounts_[index].rules; }
  // The rules of the first account with this name and root; one that is not there any more (a
  // reload removed it) has no right anywhere.
  AccountRules For(const std::string& name, const std::string& root) const;

 private:
  struct Entry {
    std::string name;
    std::string root;
    AccountRules rules;
  };
  std::vector<Entry> accounts_;
};

// The end of an "expires" day: the account works through that day, so it ends at the start of
// the next one in the server's local time zone. Fails on a text that is not a day of the
// calendar written YYYY-MM-DD.
Result<std::chrono::system_clock::time_point> ExpiryEnd(std::string_view day);

// Whether the date and address rules let a login in at now from host (an address literal, the
// client's as the server sees it), or why not.
enum class LoginGate { kOpen, kExpired, kAddress };
LoginGate GateOf(const AccountRules& rules, std::chrono::system_clock::time_point now, std::string_view host);

}  // namespace corvane::core::sftp
