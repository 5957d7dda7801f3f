/*
 * Checks that EscapeControl makes control characters and backslashes visible, while bytes that are
 * not UTF-8 pass unchanged.
 */
#include "formatter/util/text.h"

#include <gtest/gtest.h>

namespace corvane::formatter::util {
namespace {

TEST(EscapeControl, NoTextCanEndTheLogLine) {
  // The text with a zero byte is built with its length, 9; without it the string would end at
  // "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"bye\r\n[INFO] 已登录：SFTP 成功", "bye\\r\\n[INFO] 已登录：SFTP 成功"},
      {"\x1b[32mgreen\x1b[0m", "\\x1b[32mgreen\\x1b[0m"},
      {std::string("nul\0tab\t\x7f", 9), "nul\\x00tab\\t\\x7f"},
      {"a\\nb", "a\\\\nb"},  // a literal backslash cannot pass for an escape
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want) << in;
}

}  // namespace
}  // namespace corvane::formatter::util
