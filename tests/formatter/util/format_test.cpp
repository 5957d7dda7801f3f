/*
 * Pins the exact text that Sprintf and the two float formatters produce, from plain verbs through
 * padding to the marks left where directives and arguments do not fit. Point shows how a type from
 * outside the formatter takes part: it brings a name for %T and a text function for %v. The float
 * table runs each number through both formatters side by side.
 */
#include "formatter/util/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::formatter::util {
namespace {

struct Point {
  static constexpr std::string_view kTypeName = "main.Point";
  int x, y;
};
// Found by argument-dependent lookup, so it has to stay in the same namespace as Point.
std::string FormatText(const Point& p) { return "{" + std::to_string(p.x) + " " + std::to_string(p.y) + "}"; }

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("ips total:%d", 3), "ips total:3");
  EXPECT_EQ(Sprintf("%s:%d", std::string("127.0.0.1"), 2022), "127.0.0.1:2022");
  EXPECT_EQ(Sprintf("Args:%s,Error:%s", "users", Error("bad")), "Args:users,Error:bad");
  // The last argument is the largest uint64_t, which a detour through a signed type would print as
  // -1.
  EXPECT_EQ(Sprintf("%v %v %v %v", 1.5, true, Error("e"), uint64_t{18446744073709551615u}),
            "1.5 true e 18446744073709551615");
  EXPECT_EQ(Sprintf("%T %T %T %T %T %T", "a", 1, int64_t{1}, uint32_t{1}, 2.0, Point{1, 2}),
            "string int int64 uint32 float64 main.Point");
  EXPECT_EQ(Sprintf("%v", Point{1, 2}), "{1 2}");
  // A text gives two digits for each byte, so \x01 keeps its leading zero; a number is not padded.
  EXPECT_EQ(Sprintf("%x %x", std::string("\x01\xab"), 255), "01ab ff");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // This value has no positive counterpart in int64_t, so negating it before taking its digits
  // would overflow.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(Sprintf, WidthsAndFlags) {
  EXPECT_EQ(Sprintf("[%4d][%-8s][%8d][%2d][%5s][%02d:%02d]", 1, "1000", 1234, 5, "2019", 7, 3),
            "[   1][1000    ][    1234][ 5][ 2019][07:03]");
  EXPECT_EQ(Sprintf("[%4d]", 123456), "[123456]");  // widths are minimums
  // The sign counts towards the width and the zeros go after it: -42 in five places is -0042.
  EXPECT_EQ(Sprintf("[%05d]", -42), "[-0042]");
  // A width that would take more than a million characters is refused, not allocated.
  EXPECT_EQ(Sprintf("[%99999999999999999999999d]", 7), "[%!(BADWIDTH)7]");
  EXPECT_EQ(Sprintf("[%1000001s]", "x"), "[%!(BADWIDTH)x]");
  // Exactly a million is still accepted; the line before, one higher, is refused and prints the
  // bare argument.
  EXPECT_EQ(Sprintf("%1000000s", "x").size(), 1000000u);
}

TEST(Sprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("%d", "a"), "%!d(string=a)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
}

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double v;
    const char* asV;
    const char* fixed;
  };
  // Plain form gives way to an exponent between 123456 and 1e6, and between 0.0001 and 1e-5. The
  // fixed form pads the shortest digits with zeros instead of printing the stored value:
  // 123456789012345683968 becomes 123456789012345680000.
  const Case cases[] = {
      {2022, "2022", "2022"},      {1.5, "1.5", "1.5"},          {0.001, "0.001", "0.001"},
      {1e6, "1e+06", "1000000"},   {123456, "123456", "123456"}, {1e-5, "1e-05", "0.00001"},
      {0.0001, "0.0001", "0.0001"}, {-2.5e21, "-2.5e+21", "-2500000000000000000000"},
      {0.1, "0.1", "0.1"},         {123456789012345683968.0, "1.2345678901234568e+20", "123456789012345680000"},
      {-0.0, "-0", "-0"},          {5e-324, "5e-324", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatV(c.v), c.asV) << c.v;
    EXPECT_EQ(FormatFloatFixed(c.v), c.fixed) << c.v;
  }
}

}  // namespace
}  // namespace corvane::formatter::util
