// "expires" and "allow_from" as RulesOf reads them: which values it takes, and when and where
// they then let a login in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/sftp/account_rules.h"

namespace corvane::core::sftp {
namespace {

using std::chrono::system_clock;

TEST(AccountAccess, RulesOfChecksExpiresAndAllowFrom) {
  struct Case {
    std::optional<std::string> expires;
    std::optional<std::vector<std::string>> allowFrom;
    std::string error;  // "" when the rules are read
  };
  const std::string notADay = " is not a day written YYYY-MM-DD";
  const Case cases[] = {
      {"2026-12-31", std::nullopt, ""},
      {"2028-02-29", std::nullopt, ""},
      {"2026-02-30", std::nullopt, "expires: \"2026-02-30\"" + notADay},
      {"2027-02-29", std::nullopt, "expires: \"2027-02-29\"" + notADay},
      {"2026-13-01", std::nullopt, "expires: \"2026-13-01\"" + notADay},
      {"2026-00-10", std::nullopt, "expires: \"2026-00-10\"" + notADay},
      {"0000-01-01", std::nullopt, "expires: \"0000-01-01\"" + notADay},
      {"tomorrow", std::nullopt, "expires: \"tomorrow\"" + notADay},
      {"2026-2-3", std::nullopt, "expires: \"2026-2-3\"" + notADay},
      {"2026-02-03 ", std::nullopt, "expires: \"2026-02-03 \"" + notADay},
      {"+026-02-03", std::nullopt, "expires: \"+026-02-03\"" + notADay},
      {"", std::nullopt, "expires: \"\"" + notADay},
      {std::nullopt, std::vector<std::string>{"192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1"}, ""},
      {std::nullopt, std::vector<std::string>{"10.0.0.1/8"},
       "allow_from: \"10.0.0.1/8\" has bits set beyond its prefix length"},
      {std::nullopt, std::vector<std::string>{"192.0.2.7", "any"},
       "allow_from: \"any\" is not an IP address or a CIDR range"},
      {std::nullopt, std::vector<std::string>{}, "allow_from: no address; remove the key to allow any"},
  };
  for (const Case& c : cases) {
    Users account;
    account.Expires = c.expires;
    account.AllowFrom = c.allowFrom;
    Result<AccountRules> rules = RulesOf(account, false);
    EXPECT_EQ(rules.Ok() ? "" : rules.Error().Message(), c.error) << c.expires.value_or("(none)");
    if (rules.Ok()) {
      EXPECT_EQ(rules.Value().EndsAt.has_value(), c.expires.has_value());
      EXPECT_EQ(rules.Value().AllowFrom.has_value(), c.allowFrom.has_value());
    }
  }
}

// The day ends at midnight of the server's time zone, summer time included.
TEST(AccountAccess, TheDayEndsAtLocalMidnight) {
  const char* saved = getenv("TZ");
  const std::optional<std::string> was = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* day;
    std::time_t end;  // in UTC
  } const cases[] = {
      {"2026-12-31", 1798758000},  // 2027-01-01 00:00 CET is 2026-12-31 23:00 UTC
      {"2026-07-14", 1784066400},  // 2026-07-15 00:00 CEST is 2026-07-14 22:00 UTC
      {"2026-03-28", 1774738800},  // 2026-03-29 00:00 CET, the day summer time begins
      {"2026-03-29", 1774821600},  // 2026-03-30 00:00 CEST: that day had 23 hours
  };
  for (const Case& c : cases) {
    Result<system_clock::time_point> end = ExpiryEnd(c.day);
    ASSERT_TRUE(end.Ok()) << c.day;
    EXPECT_EQ(system_clock::to_time_t(end.Value()), c.end) << c.day;
  }
  // A day past the clock's end (2262) never comes: the account does not expire.
  for (const char* far : {"2300-01-01", "9999-12-31"}) {
    Result<system_clock::time_point> end = ExpiryEnd(far);
    ASSERT_TRUE(end.Ok()) << far;
    EXPECT_EQ(end.Value(), system_clock::time_point::max()) << far;
  }
  // One before its start (1677) has always passed: the account is expired.
  for (const char* past : {"1013-12-31", "0001-01-01"}) {
    Result<system_clock::time_point> end = ExpiryEnd(past);
    ASSERT_TRUE(end.Ok()) << past;
    EXPECT_EQ(end.Value(), system_clock::time_point::min()) << past;
  }
  if (was) {
    setenv("TZ", was->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(AccountAccess, GateOfTheDayAndTheAddress) {
  Users account;
  account.Expires = "2026-06-30";
  account.AllowFrom = std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"};
  Result<AccountRules> read = RulesOf(account, false);
  ASSERT_TRUE(read.Ok()) << read.Error().Message();
  const AccountRules& rules = read.Value();
  const system_clock::time_point end = *rules.EndsAt;
  struct Case {
    system_clock::time_point now;
    const char* host;
    LoginGate gate;
  } const cases[] = {
      {end - std::chrono::seconds(1), "192.0.2.7", LoginGate::kOpen},
      {end - std::chrono::seconds(1), "2001:db8::1", LoginGate::kOpen},
      {end - std::chrono::seconds(1), "198.51.100.7", LoginGate::kAddress},
      {end - std::chrono::seconds(1), "2001:db9::1", LoginGate::kAddress},
      {end, "192.0.2.7", LoginGate::kExpired},
      // The day comes first: an expired account says so wherever the client is.
      {end, "198.51.100.7", LoginGate::kExpired},
  };
  for (const Case& c : cases) EXPECT_EQ(GateOf(rules, c.now, c.host), c.gate) << c.host;
  EXPECT_EQ(GateOf(AccountRules{}, end + std::chrono::hours(24 * 365), "198.51.100.7"), LoginGate::kOpen);
}

}  // namespace
}  // namespace corvane::core::sftp
