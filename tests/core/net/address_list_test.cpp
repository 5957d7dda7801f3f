// Lists of addresses and ranges: which entries they take, and which hosts they then contain.
#include "core/net/address_list.h"

#include <gtest/gtest.h>

namespace corvane::core::net {
namespace {

TEST(AddressList, AddressesAndRanges) {
  Result<AddressList> list = AddressList::Parse(
      {"192.0.2.10", "10.0.0.0/8", "2001:db8::/32", "2001:db8:ffff::5", "198.51.100.0/23", "0.0.0.0/0"});
  ASSERT_TRUE(list.Ok()) << list.Error().Message();
  struct {
    const char* host;
    bool contained;
  } const cases[] = {
      {"192.0.2.10", true},     {"10.255.3.4", true}, {"2001:db8::1", true},     {"2001:db9::1", false},
      {"198.51.101.255", true}, {"::1", false},       {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Value().Contains(c.host), c.contained) << c.host;
  Result<AddressList> narrow = AddressList::Parse({"192.0.2.10", "198.51.100.0/23", "2001:db8::/32"});
  ASSERT_TRUE(narrow.Ok());
  // Only the first element names std::pair; the list's type is deduced from it and the braces
  // after it convert.
  for (const auto& [host, contained] : {std::pair{"192.0.2.10", true},
                                        {"192.0.2.11", false},
                                        {"198.51.102.0", false},
                                        {"198.51.100.0", true},
                                        {"10.0.0.1", false},
                                        {"2001:db8:1234::", true},
                                        {"2001:db8::ffff:192.0.2.10", true}}) {
    EXPECT_EQ(narrow.Value().Contains(host), contained) << host;
  }
}

TEST(AddressList, EmptyListContainsNothing) {
  Result<AddressList> list = AddressList::Parse({});
  ASSERT_TRUE(list.Ok());
  // An empty list parses without error and matches no host, so it does not mean that all are
  // allowed.
  EXPECT_TRUE(list.Value().Empty());
  EXPECT_FALSE(list.Value().Contains("127.0.0.1"));
}

TEST(AddressList, RefusesWhatIsNoAddressOrRange) {
  for (const char* entry : {"", "balancer.example", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/08",
                            "10.0.0.0/-1", "10.0.0.1/8", "2001:db8::1/32", "::ffff:192.0.2.10", "[2001:db8::1]",
                            "192.0.2.10:2022", "10.0.0.0/8/8", "42"}) {
    // The valid entry in front shows that one bad entry fails the whole list, and that the message
    // names the bad one.
    Result<AddressList> list = AddressList::Parse({"192.0.2.1", entry});
    ASSERT_FALSE(list.Ok()) << entry;
    // The message begins with the entry, quoted.
    EXPECT_TRUE(list.Error().Message().starts_with("\"" + std::string(entry) + "\" ")) << list.Error().Message();
  }
}

}  // namespace
}  // namespace corvane::core::net
