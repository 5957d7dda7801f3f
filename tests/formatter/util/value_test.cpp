/*
 * Pins the conversions between JSON values and plain C++ types, along with splitting, rounding,
 * size units and digests. Input that does not convert gives a neutral result instead of an error:
 * 0 for an integer, an empty object for a struct whose JSON form is no object. The structs near
 * the end exist only to feed StructToMap2 through their to_json functions.
 */
#include "formatter/util/value.h"

#include <gtest/gtest.h>

namespace corvane::formatter::util {
namespace {

TEST(ToString, EachKind) {
  EXPECT_EQ(ToString("abc"), "abc");
  EXPECT_EQ(ToString(-5), "-5");
  EXPECT_EQ(ToString(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(false), "false");
  EXPECT_EQ(ToString(2022.0), "2022");
  EXPECT_EQ(ToString(1.5), "1.5");
  EXPECT_EQ(ToString(0.001), "0.001");
  EXPECT_EQ(ToString(1e21), "1000000000000000000000");
  // A null element becomes an empty text but keeps its commas.
  EXPECT_EQ(ToString(Value::array({"a", nullptr, "b"})), "a,,b");
  EXPECT_EQ(ToString(Value::array()), "");
}

TEST(ToInt, AcceptsOnlyASignAndDigitsInRange) {
  // A result of 0 can mean zero or input that was refused. The digits 9223372036854775808 are out
  // of range alone but fit with a minus sign. A double converts only when it is whole, so 1.5
  // gives 0 and not 1, and true is not taken as 1.
  struct Case {
    Value in;
    int64_t want;
  } cases[] = {
      {"3", 3},
      {"3\n", 0},
      {" 3", 0},
      {"+3", 3},
      {"-3", -3},
      {"", 0},
      {"+", 0},
      {"+-3", 0},
      {"1_000", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {7, 7},
      {2022.0, 2022},
      {1.5, 0},
      {true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt(c.in), c.want) << c.in.dump();
    // Both functions have to agree on the whole table, including values beyond 32 bits.
    EXPECT_EQ(ToInt64(c.in), c.want) << c.in.dump();
  }
}

TEST(ToArray, KeepsEmptyElements) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ToArray("1.2.3.4:5678", ":"), (V{"1.2.3.4", "5678"}));
  EXPECT_EQ(ToArray("1.2.3.4.log", ".log"), (V{"1.2.3.4", ""}));
  // An empty text gives one empty element, not an empty list.
  EXPECT_EQ(ToArray("", ","), (V{""}));
  EXPECT_EQ(ToArray(",a,", ","), (V{"", "a", ""}));
  // An empty separator splits into characters, not bytes, so the three bytes of 中 stay together.
  EXPECT_EQ(ToArray("a中b", ""), (V{"a", "中", "b"}));
  // A value that is already an array keeps its elements; the separator plays no part.
  EXPECT_EQ(ToArray(Value::array({"x", "y"}), ","), (V{"x", "y"}));
}

TEST(Decimal, RoundsTheExactValueTiesToEven) {
  // 0.125 and 0.375 are exact in binary, so these are true ties and go to the even digit: 0.12 and
  // 0.38.
  EXPECT_EQ(Decimal(0.125), 0.12);
  EXPECT_EQ(Decimal(0.375), 0.38);
  EXPECT_EQ(Decimal(1.005), 1.0);  // 1.005 is stored as 1.00499999...
  EXPECT_EQ(Decimal(2.675), 2.67);
  EXPECT_EQ(Decimal(-1.555), -1.55);  // stored as -1.55499999...
  EXPECT_EQ(Decimal(1024), 1024);
}

TEST(ToSizeUnit, PicksTheLargestFilledUnit) {
  // The unit is picked before rounding: 1048575 bytes are 1023.999 KB, which rounds to 1024 but
  // stays in KB. Negative sizes stay in bytes.
  struct Case {
    int64_t in;
    double size;
    const char* unit;
  } cases[] = {
      {0, 0, "B"},        {1023, 1023, "B"},     {1024, 1, "KB"},         {1536, 1.5, "KB"},   {1048575, 1024, "KB"},
      {1048576, 1, "MB"}, {1073741824, 1, "GB"}, {1610612736, 1.5, "GB"}, {-5000, -5000, "B"},
  };
  for (const auto& c : cases) {
    SizeUnit got = ToSizeUnit(c.in);
    EXPECT_EQ(got.size, c.size) << c.in;
    EXPECT_EQ(got.unit, c.unit) << c.in;
  }
}

TEST(Md5, LowercaseHexOfTheBytes) {
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5("密码"), "a8105204604a0b11e916f3879aae3b0b");
  EXPECT_EQ(Md5("abc"), Md5("abc"));
  EXPECT_EQ(Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

struct Inner {
  int n;
};
// The JSON library finds this by argument-dependent lookup when Record's own to_json puts an Inner
// into its object.
void to_json(Value& j, const Inner& i) { j = Value{{"n", i.n}}; }

struct Record {
  std::string name;
  int64_t count;
  bool on;
  std::vector<int> list;
  Inner inner;
  std::string hidden;  // not part of the JSON form
};
void to_json(Value& j, const Record& r) {
  j = Value{{"name", r.name}, {"count", r.count}, {"on", r.on}, {"list", r.list}, {"inner", r.inner}};
}

struct Scalar {
  int v;
};
void to_json(Value& j, const Scalar& s) { j = s.v; }

TEST(StructToMap2, ReadsTheJsonFormBackWithDoubles) {
  Value m = StructToMap2(Record{"a", 3, true, {1, 2}, {7}, "secret"});
  EXPECT_EQ(m, Value::parse(R"({"name":"a","count":3.0,"on":true,"list":[1.0,2.0],"inner":{"n":7.0}})"));
  // Comparing JSON values treats 3 and 3.0 as equal, so the type needs a check of its own.
  EXPECT_TRUE(m["count"].is_number_float());
  EXPECT_TRUE(m["inner"]["n"].is_number_float());
  EXPECT_FALSE(m.contains("hidden"));
  // A form that is not an object reads back as nothing.
  EXPECT_EQ(StructToMap2(Scalar{1}), Value::object());
}

}  // namespace
}  // namespace corvane::formatter::util
