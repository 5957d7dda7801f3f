#include "core/ledger/key.h"

#include <gtest/gtest.h>

namespace corvane::core::ledger {
namespace {

TEST(LedgerKey, AddressLiteralsInTheServersForm) {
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
    ASSERT_TRUE(k.ok()) << typed;
    EXPECT_EQ(k.value(), key) << typed;
  }
}

TEST(LedgerKey, RefusesEverythingElse) {
  for (const char* typed : {"", "localhost", "192.0.2.7:22", "[::1]", "[::1]:22", "1.2.3", "256.1.1.1", "01.2.3.4",
                            "0x7f.0.0.1", "fe80::1%eth0", " 192.0.2.7", "192.0.2.7\n", "../x", "a/b", "1.2.3.4/24"}) {
    auto k = Key(typed);
    EXPECT_FALSE(k.ok()) << typed;
  }
  EXPECT_EQ(Key("../x").error().Message(), "ip \"../x\" is not an IPv4 or IPv6 address!");
}

}  // namespace
}  // namespace corvane::core::ledger
