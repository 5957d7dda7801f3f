/*
 * Checks FormatTime, whose layouts spell out a sample date: 2006 stands for the year, 15 for the
 * hour, and text that is no token is copied. Results depend on the zone of the process, so the
 * fixture sets TZ before each test and removes it afterwards. Two fixed instants, one in the
 * morning and one in the afternoon, serve most of the cases.
 */
#include "formatter/util/time_layout.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace corvane::formatter::util {
namespace {

using std::chrono::system_clock;

class TimeLayout : public ::testing::Test {
 protected:
  // A zone eight hours east of UTC that calls itself CST.
  void SetUp() override { SetZone("CST-8"); }
  // Without this the zone would carry over into later tests of the same process.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // The C library is told to read TZ again by tzset; the 1 makes setenv replace a value already
  // there. In such a value the sign is reversed: "CST-8" lies east of UTC.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // 2019-08-20 10:11:12.345678900 in the zone above.
  static system_clock::time_point Morning() {
    return system_clock::time_point(std::chrono::seconds(1566267072) + std::chrono::nanoseconds(345678900));
  }
  // 2019-08-20 15:04:05 in the zone above.
  static system_clock::time_point Afternoon() { return system_clock::time_point(std::chrono::seconds(1566284645)); }
};

TEST_F(TimeLayout, Tokens) {
  // The token 002 is the day of the year: 212 days up to the end of July plus 20 give 232.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006/01/02 15:04:05", "2019/08/20 10:11:12"},
      {"2006/01/02 15:04", "2019/08/20 10:11"},
      {"", ""},
      {"Mon Jan _2 3:4:5 PM MST 2006", "Tue Aug 20 10:11:12 AM CST 2019"},
      {"Monday, January 2 06 002 1/2", "Tuesday, August 20 19 232 8/20"},
      {"03 pm", "10 am"},
      {"-0700|-07:00|-07|Z0700|Z07:00|Z07", "+0800|+08:00|+08|+0800|+08:00|+08"},
      {"05.000|05.999|05,000000|.9|15:04:05.000000000", "12.345|12.345|12,345678|.3|10:11:12.345678900"},
      {"literal text", "literal text"},
      {"2006-01-02T15:04:05", "2019-08-20T10:11:12"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(Morning(), c.layout), c.want) << c.layout;
}

TEST_F(TimeLayout, AfternoonAndTrimmedFractions) {
  // The afternoon instant has the sample's own time of day, so this layout comes back as itself.
  EXPECT_EQ(FormatTime(Afternoon(), "03:04:05 PM pm 3"), "03:04:05 PM pm 3");
  EXPECT_EQ(FormatTime(Afternoon(), "15:04:05.999"), "15:04:05");  // nothing after the dot: no dot
  EXPECT_EQ(FormatTime(Afternoon(), "15:04:05.000"), "15:04:05.000");
  EXPECT_EQ(FormatTime(Afternoon(), "_2 Jan"), "20 Aug");
}

TEST_F(TimeLayout, TimesBeforeTheEpochAndAtTheClocksEnds) {
  SetZone("UTC0");
  // One nanosecond before the epoch has to round down to second -1 with 999999999 left over;
  // rounding towards zero would leave a negative fraction.
  const auto before = system_clock::time_point(std::chrono::nanoseconds(-1));
  EXPECT_EQ(FormatTime(before, "2006-01-02 15:04:05.000000000"), "1969-12-31 23:59:59.999999999");
  // The earliest and latest times the clock holds format without overflowing.
  EXPECT_EQ(FormatTime(system_clock::time_point::min(), ".000000000"), ".145224192");
  // The clock counts to 9223372036854775807 nanoseconds, whose last nine digits are the fraction.
  // At the other end, rounding down leaves 1000000000 - 854775808 = 145224192.
  EXPECT_EQ(FormatTime(system_clock::time_point::max(), ".000000000"), ".854775807");
}

TEST_F(TimeLayout, UtcWritesZ) {
  SetZone("UTC0");
  // At offset zero the Z form writes a bare Z, while -0700 still writes digits.
  EXPECT_EQ(FormatTime(Morning(), "2006-01-02T15:04:05Z07:00 -0700"), "2019-08-20T02:11:12Z +0000");
}

TEST(DefaultTimeLayout, IsYearToSeconds) { EXPECT_EQ(kDefaultTimeLayout, "2006/01/02 15:04:05"); }

}  // namespace
}  // namespace corvane::formatter::util
