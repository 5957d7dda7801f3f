/*
 * Checks how a typed address becomes the key a ledger is named by. Key accepts address literals
 * and IPv6 prefixes and brings different spellings of one address to a single text, while
 * CountingKey cuts a client's address to a given prefix length. Tables pair each input with its
 * expected key, and a last list holds the inputs that must be refused.
 */
#include "core/ledger/key.h"

#include <gtest/gtest.h>

namespace corvane::core::ledger {
namespace {

TEST(LedgerKey, AddressLiteralsInTheServersForm) {
  // IPv4-mapped IPv6 addresses come out as plain IPv4, in either spelling: c000:0207 is the bytes
  // c0, 00, 02 and 07, so 192.0.2.7.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0000:0::1", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
  };
  for (const auto& [typed, key] : cases) {
    auto k = Key(typed);
    ASSERT_TRUE(k.Ok()) << typed;
    EXPECT_EQ(k.Value(), key) << typed;
  }
}

// An IPv6 prefix is named by its first address and its length, whatever bits the typed address
// has beyond the prefix; 128 is the address itself.
TEST(LedgerKey, IPv6PrefixesInTheFileNameForm) {
  // Length 56 keeps three groups and the high byte of the fourth, so the 2 in 0002 is cleared.
  // Length 1 keeps the top bit alone: ffff becomes 8000 and 2001 becomes 0. Length 127 clears the
  // last bit, turning 7 into 6.
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8:1:2::-64", "2001:db8:1:2::-64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::-64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd-64", "2001:db8:1:2::-64"},
      {"2001:db8:1:2::7/56", "2001:db8:1::-56"},
      {"2001:db8::7-1", "::-1"},
      {"ffff::-1", "8000::-1"},
      {"2001:db8::7-127", "2001:db8::6-127"},
      {"2001:db8::7-128", "2001:db8::7"},
  };
  for (const auto& [typed, key] : cases) {
    auto k = Key(typed);
    ASSERT_TRUE(k.Ok()) << typed;
    EXPECT_EQ(k.Value(), key) << typed;
  }
}

TEST(LedgerKey, CountingKeyCutsOnlyIPv6Addresses) {
  struct Case {
    const char* address;
    // Both 0 and 128 leave the address whole, and IPv4, mapped or not, ignores the length.
    int prefix;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::-64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::-48"},
      {"2001:db8:1:2:3:4:5:6", 0, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"::1", 64, "::-64"},
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    auto k = CountingKey(c.address, c.prefix);
    ASSERT_TRUE(k.Ok()) << c.address;
    EXPECT_EQ(k.Value(), c.key) << c.address << "/" << c.prefix;
  }
  // Only a single address can be counted; a prefix is refused here although Key accepts it.
  EXPECT_FALSE(CountingKey("2001:db8::-64", 64).Ok());
}

TEST(LedgerKey, RefusesEverythingElse) {
  for (const char* typed : {"", "localhost", "192.0.2.7:22", "[::1]", "[::1]:22", "1.2.3", "256.1.1.1", "01.2.3.4",
                            "0x7f.0.0.1", "fe80::1%eth0", " 192.0.2.7", "192.0.2.7\n", "../x", "a/b", "1.2.3.4/24",
                            "1.2.3.4-24", "::ffff:1.2.3.4-64", "2001:db8::-0", "2001:db8::-129", "2001:db8::-064",
                            "2001:db8::-", "2001:db8::-6x", "2001:db8::-+6", "2001:db8::/64/64", "-64", "x-64"}) {
    auto k = Key(typed);
    EXPECT_FALSE(k.Ok()) << typed;
  }
  EXPECT_EQ(Key("../x").Error().Message(), "ip \"../x\" is not an IPv4 or IPv6 address!");
}

}  // namespace
}  // namespace corvane::core::ledger
