/*
 * Turns the optional keys of an account into the checked rules that its logins and sessions obey.
 * RulesOf reads the keys one after another and fails at the first that is wrong; RulesByAccount
 * runs it over the list and keeps the results in list order. At finds rules by index and For by
 * name and root, while GateOf weighs a login against the date and address rules. Copies of one
 * AccountRules share its quota and once flag through pointers.
 */
#include "core/sftp/account_rules.h"

#include <ctime>
#include <string>

#include "formatter/util/format.h"

namespace corvane::core::sftp {

namespace {

// An absent key and a written 0 both give 0; RulesOf makes no quota when both limits are 0.
Result<uint64_t> QuotaOf(const std::optional<int64_t>& value, const char* key) {
  if (!value) return uint64_t{0};
  if (*value < 0) return Error(std::string(key) + ": not a whole number from 0 on");
  return static_cast<uint64_t>(*value);
}

// The number written in digits at text[from, from + count); -1 when one is not a digit.
int digits(std::string_view text, size_t from, size_t count) {
  int n = 0;
  for (char c : text.substr(from, count)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An account that may do nothing: no right anywhere, no address to log in from.
AccountRules Closed() {
  // Left absent, these two would mean every right and any address, so both are set to empty
  // values.
  AccountRules none;
  none.Permissions = corvane::sftp::Permissions();
  none.AllowFrom.emplace();
  return none;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ExpiryEnd(std::string_view day) {
  auto notADay = [&] { return Error(formatter::util::Sprintf("%q is not a day written YYYY-MM-DD", day)); };
  // Checked first because the fixed offsets read below rely on a text of exactly ten characters.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return notADay();
  const int y = digits(day, 0, 4), m = digits(day, 5, 2), d = digits(day, 8, 2);
  // Year 0 is refused here along with non-digits; month 0 and day 0 pass and fail the calendar
  // check below.
  if (y < 1 || m < 0 || d < 0) return notADay();
  using namespace std::chrono;
  // Refuses days such as 2023-02-29, which mktime would quietly carry into March.
  if (!year_month_day(year(y), month(static_cast<unsigned>(m)), std::chrono::day(static_cast<unsigned>(d))).ok()) {
    return notADay();
  }
  // Midnight of the next day, local time: mktime carries the 32nd into the next month, and with
  // tm_isdst -1 finds whether summer time is in force then.
  std::tm next{};
  // For 2024-12-31 the fields are year 124, month 11 and day 32, which mktime turns into midnight
  // on 1 January 2025.
  next.tm_year = y - 1900;
  next.tm_mon = m - 1;
  next.tm_mday = d + 1;
  next.tm_isdst = -1;
  const std::time_t end = std::mktime(&next);
  if (end == -1) return Error(formatter::util::Sprintf("%q cannot be placed in the local time", day));
  // The clock counts nanoseconds, which span 1677 to 2262: a later day never comes for it, an
  // earlier one has always passed.
  constexpr auto kLast = duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count();
  constexpr auto kFirst = duration_cast<seconds>(system_clock::time_point::min().time_since_epoch()).count();
  // Clamped before from_time_t, since converting a later or earlier second to the clock's finer
  // unit would overflow.
  if (end >= kLast) return system_clock::time_point::max();
  if (end <= kFirst) return system_clock::time_point::min();
  return system_clock::from_time_t(end);
}

LoginGate GateOf(const AccountRules& rules, std::chrono::system_clock::time_point now, std::string_view host) {
  // The end itself already counts as expired, and an account that fails both tests is reported as
  // expired.
  if (rules.EndsAt && now >= *rules.EndsAt) return LoginGate::kExpired;
  if (rules.AllowFrom && !rules.AllowFrom->Contains(host)) return LoginGate::kAddress;
  return LoginGate::kOpen;
}

Result<AccountRules> RulesOf(const Users& account, bool atomicUploads) {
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
  // One positive limit is enough for a quota; the other is then passed on as 0.
  if (bytes.Value() > 0 || files.Value() > 0) {
    rules.Quota = std::make_shared<corvane::sftp::Quota>(account.Root, bytes.Value(), files.Value());
  }
  if (account.Expires) {
    Result<std::chrono::system_clock::time_point> end = ExpiryEnd(*account.Expires);
    if (!end.Ok()) return Error::Wrap(end.Error(), "expires");
    rules.EndsAt = end.Value();
  }
  if (account.AllowFrom) {
    // An empty list would let the account in from nowhere, which is what "enabled": false is for.
    if (account.AllowFrom->empty()) return Error("allow_from: no address; remove the key to allow any");
    Result<net::AddressList> allowed = net::AddressList::Parse(*account.AllowFrom);
    if (!allowed.Ok()) return Error::Wrap(allowed.Error(), "allow_from");
    rules.AllowFrom = std::move(allowed).Value();
  }
  rules.AtomicUploads = account.AtomicUploads.value_or(atomicUploads);
  // A once_flag cannot be copied, so it sits behind a pointer that all copies of these rules
  // share.
  if (rules.AtomicUploads) rules.LeftoversRemoved = std::make_shared<std::once_flag>();
  return rules;
}

// For returns the first entry with a given name and root, so the rules that sessions take from it
// must agree. Expiry and addresses may differ. Keys are compared as written: an absent quota and a
// written 0 count as different.
Error CheckRulesDistinct(const std::vector<Users>& accounts) {
  for (size_t i = 0; i < accounts.size(); ++i) {
    for (size_t j = i + 1; j < accounts.size(); ++j) {
      const Users& a = accounts[i];
      const Users& b = accounts[j];
      if (a.Name == b.Name && a.Root == b.Root &&
          (a.Permissions != b.Permissions || a.QuotaBytes != b.QuotaBytes || a.QuotaFiles != b.QuotaFiles ||
           a.AtomicUploads != b.AtomicUploads)) {
        return Error("two entries with this name and root have different permissions, quotas or atomic uploads");
      }
    }
  }
  return Error();
}

RulesByAccount::RulesByAccount(const std::vector<Users>& accounts, bool atomicUploads) {
  for (const Users& account : accounts) {
    Result<AccountRules> read = RulesOf(account, atomicUploads);
    // An account whose keys fail still gets an entry, or every later account would shift to the
    // wrong index.
    accounts_.push_back({account.Name, account.Root, read.Ok() ? std::move(read).Value() : Closed()});
  }
}

AccountRules RulesByAccount::For(const std::string& name, const std::string& root) const {
  for (const Entry& entry : accounts_) {
    if (entry.name == name && entry.root == root) return entry.rules;
  }
  return Closed();
}

}  // namespace corvane::core::sftp
