/*
 * Runs StripJSONComments over a table of inputs, comparing the whole result each time, then checks
 * separately the message an unterminated string sends to stderr. The table pins two regimes.
 * Without a line comment the text keeps its inner whitespace and loses only block comments and
 * outer space. With one, all whitespace outside literals goes too.
 */
#include <gtest/gtest.h>

#include "config/json_driver.h"

namespace corvane::config {
namespace {

struct StripCase {
  const char* name;
  std::string in;
  std::string out;
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripJSONCommentsTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripJSONCommentsTest, Strips) {
  ::testing::internal::CaptureStderr();
  // The unterminated-string case also prints to stderr, so the output is captured around this call
  // and dropped.
  EXPECT_EQ(StripJSONComments(GetParam().in), GetParam().out);
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripJSONCommentsTest,
    ::testing::Values(
        StripCase{"PlainTextIsOnlyTrimmed", " \t{\"a\": [1, 2]}\n\u3000", "{\"a\": [1, 2]}"},
        StripCase{"BlockCommentsTakeTheirTrailingSpace", "{/* c */ \"a\": 1 /* d */}", "{\"a\": 1 }"},
        StripCase{"BlockCommentAcrossLines", "{\n/* a\nb */\n\t\"x\":1}", "{\n\"x\":1}"},
        StripCase{"LineCommentDropsAllOuterSpace", "{\"a\": 1, // c\n \"b\": \"x//y\"}", "{\"a\":1,\"b\":\"x//y\"}"},
        StripCase{"BlockCommentSpanningStrings", "{\"p\":\"/*x\",\"q\":\"y*/\"}", "{\"p\":\"\"}"},
        StripCase{"UnclosedBlockInsideString", "{\"a\": \"/* b\"} // c", "{\"a\":\"/* b\"}"},
        StripCase{"UnclosedBlockOutsideString", "{\"a\": 1} // x\n/* y", "{\"a\":1}"},
        StripCase{"EscapedQuoteKeepsStringOpen", "{\"a\": \"q\\\" // no\"} // yes", "{\"a\":\"q\\\" // no\"}"},
        StripCase{"SpacesInsideStringsStay", "{ \"a b\" : \"c  d\" }//", "{\"a b\":\"c  d\"}"},
        StripCase{"RawAndCharLiteralsStayWhole", "`a // b` 'c' //", "`a // b`'c'"},
        StripCase{"UnterminatedStringEndsAtLineFeed", "{\"a\":\"x\n//c\n}", "{\"a\":\"x\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripJSONCommentsTest, ReportsLexicalErrorsWithPosition) {
  ::testing::internal::CaptureStderr();
  // Position 2:7 is the quote opening "x: two spaces, "a" in columns 3 to 5, the colon in 6.
  StripJSONComments("{\n  \"a\":\"x\n//c\n}");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "comments:2:7: literal not terminated\n");
}

}  // namespace
}  // namespace corvane::config
