/*
 * Checks that Sprint puts a blank between two neighbours only when neither is a text: 1 and 2 give
 * "1 2", but "n=" and 5 give "n=5".
 */
#include "formatter/util/sprint.h"

#include <gtest/gtest.h>

namespace corvane::formatter::util {
namespace {

TEST(Sprint, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("n=", 5), "n=5");
  EXPECT_EQ(Sprint(1, "x", 2), "1x2");
  // An Error counts as a non-text, so a blank follows it.
  EXPECT_EQ(Sprint(Error("e"), 5, 1.5, true), "e 5 1.5 true");
  EXPECT_EQ(Sprint(std::string("历史事件："), std::string_view("onClientLogin"), " 已存在"),
            "历史事件：onClientLogin 已存在");
  EXPECT_EQ(Sprint("%d", 3), "%d3");  // directives are not interpreted
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace corvane::formatter::util
