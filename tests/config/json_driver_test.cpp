/*
 * Checks the JSON encoder by its exact text and the decoder by the values it leaves in a
 * destination object. A table drives the encoder test, while separate tests cover refused numbers,
 * negative zero and failed input. Decoding adds to what the destination already holds, so the
 * tests look at entries that were there before as well as new ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/json_driver.h"

namespace corvane::config {
namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct EncodeCase {
  const char* name;
  Value value;
  std::string json;
};
// gtest finds this by argument-dependent lookup and prints the name instead of the bytes of the
// struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class JSONEncoderTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(JSONEncoderTest, WritesCompactSortedJSON) {
  Result<std::string> text = JSONEncoder(GetParam().value);
  ASSERT_TRUE(text.Ok()) << text.Error().Message();
  EXPECT_EQ(text.Value(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONEncoderTest,
    ::testing::Values(
        EncodeCase{"MixedMap", {{"port", 2022.0}, {"host", "h"}, {"a", {1.0, true, nullptr}}},
                   R"({"a":[1,true,null],"host":"h","port":2022})"},
        EncodeCase{"KeysInByteOrderAtEveryDepth", {{"\xc3\xa9", 1}, {"a", {{"z", 1}, {"B", 2}}}, {"_", 3}, {"B", 4}},
                   "{\"B\":4,\"_\":3,\"a\":{\"B\":2,\"z\":1},\"\xc3\xa9\":1}"},
        EncodeCase{"HtmlCharacters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        EncodeCase{"ControlCharacters", "\x01\n\r\t\"\\\x7f", "\"\\u0001\\n\\r\\t\\\"\\\\\x7f\""},
        EncodeCase{"LineSeparators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
        EncodeCase{"InvalidUtf8", "a\xff\xc3", R"("a\ufffd\ufffd")"},
        EncodeCase{"ChineseStaysAsItIs", "\xe6\x9c\x8d\xe5\x8a\xa1", "\"\xe6\x9c\x8d\xe5\x8a\xa1\""},
        EncodeCase{"WholeDouble", 2022.0, "2022"},
        EncodeCase{"Fraction", -1.5, "-1.5"},
        EncodeCase{"NegativeZero", -0.0, "-0"},
        EncodeCase{"SmallestPlain", 1e-6, "0.000001"},
        EncodeCase{"BelowPlain", 1e-7, "1e-7"},
        EncodeCase{"BelowPlainWithDigits", 1.5e-7, "1.5e-7"},
        EncodeCase{"LargestPlain", 1.2345678901234568e20, "123456789012345680000"},
        EncodeCase{"AbovePlain", 1e21, "1e+21"},
        EncodeCase{"FarAbove", 1e300, "1e+300"},
        EncodeCase{"ShortestRoundTrip", 0.1, "0.1"},
        EncodeCase{"Integers", {int64_t{-5}, uint64_t{18446744073709551615u}}, "[-5,18446744073709551615]"},
        EncodeCase{"EmptyContainers", {{"m", Value::object()}, {"l", Value::array()}}, R"({"l":[],"m":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JSONEncoderTest, RefusesNonFiniteNumbers) {
  Result<std::string> text = JSONEncoder({{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(text.Ok());
  EXPECT_EQ(text.Error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(JSONEncoder(-INFINITY).Error().Message(), "json: unsupported value: -Inf");
}

TEST(JSONDecoderTest, DecodesEveryNumberAsDouble) {
  Value dst = Value::object();
  ASSERT_FALSE(JSONDecoder(R"({"n": 5, "big": 18446744073709551615, "l": [-1, 2.5]} // c)", dst));
  EXPECT_TRUE(dst["n"].is_number_float());
  // 18446744073709551615 has no exact double and rounds to 2^64, as does the literal it is
  // compared with.
  EXPECT_EQ(dst["big"].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE(dst["l"][0].is_number_float());
  EXPECT_EQ(dst["l"][1].get<double>(), 2.5);
}

// A negative zero keeps its sign, written whole or with an exponent, so that a dump reads back
// and dumps again as it was.
TEST(JSONDecoderTest, NegativeZeroReadsBackAsItIsWritten) {
  for (const char* text : {"-0", "-0e6", "-0.0"}) {
    Value dst = Value::object();
    ASSERT_FALSE(JSONDecoder(std::string(R"({"z":)") + text + "}", dst)) << text;
    EXPECT_TRUE(std::signbit(dst["z"].get<double>())) << text;
    EXPECT_EQ(JSONEncoder(dst).Value(), R"({"z":-0})") << text;
  }
  Value zero = Value::object();
  ASSERT_FALSE(JSONDecoder(R"({"z":0})", zero));
  EXPECT_FALSE(std::signbit(zero["z"].get<double>()));
}

TEST(JSONDecoderTest, AddsEntriesAndLeavesDestinationOnNull) {
  Value dst = {{"keep", 1.0}, {"x", 1.0}};
  ASSERT_FALSE(JSONDecoder(R"({"x": 2, "y": {"z": null}})", dst));
  EXPECT_EQ(dst, Value({{"keep", 1.0}, {"x", 2.0}, {"y", {{"z", nullptr}}}}));
  ASSERT_FALSE(JSONDecoder(" null ", dst));
  EXPECT_EQ(dst.size(), 3u);
}

TEST(JSONDecoderTest, ReportsReaderErrors) {
  Value dst = Value::object();
  Error err = JSONDecoder("[1, 2]", dst);
  EXPECT_EQ(err.Message(), "json: cannot decode array into object");
  err = JSONDecoder(R"({"a": )", dst);
  ASSERT_TRUE(err);
  // The text is six characters long and ends where a value is due, hence column 6.
  EXPECT_TRUE(err.Message().starts_with("json: parse error at line 1, column 6")) << err.Message();
  EXPECT_TRUE(JSONDecoder("1e400", dst));
  // Three calls have failed by now, and none of them left an entry behind.
  EXPECT_TRUE(dst.empty());
}

}  // namespace
}  // namespace corvane::config
