#include "formatter/util/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "formatter/util/format.h"

namespace corvane::formatter::util {
namespace {

struct Case {
  std::string in, quoted, bare;
};

// Only printable characters pass as themselves; ASCII text is written as it always was.
TEST(Escape, OnlyPrintableCharactersPass) {
  const Case cases[] = {
      {"admin", "\"admin\"", "admin"},
      {"", "\"\"", ""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\\\c"},
      {"a\\nb", "\"a\\\\nb\"", "a\\\\nb"},  // a literal backslash cannot pass for an escape
      {"bye\r\n[INFO] 已登录：SFTP 成功", "\"bye\\r\\n[INFO] 已登录：SFTP 成功\"", "bye\\r\\n[INFO] 已登录：SFTP 成功"},
      {"line\n\t\r\a", "\"line\\n\\t\\r\\a\"", "line\\n\\t\\r\\a"},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\"", "\\x00\\x1f\\x7f"},
      {"\x1b[32mgreen\x1b[0m", "\"\\x1b[32mgreen\\x1b[0m\"", "\\x1b[32mgreen\\x1b[0m"},
      {"账号", "\"账号\"", "账号"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
      // C1 controls: CSI and OSC as one character each, NEL.
      {"\xc2\x9b" "31m\xc2\x9d" "0;t\xc2\x85", "\"\\u009b31m\\u009d0;t\\u0085\"", "\\u009b31m\\u009d0;t\\u0085"},
      // Bytes that are not UTF-8: stray, truncated, overlong, a surrogate.
      {"bad\xff\xc3", "\"bad\\xff\\xc3\"", "bad\\xff\\xc3"},
      {"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\"", "\\xc0\\xaf\\xed\\xa0\\x80"},
      // Bidirectional overrides, embeddings, isolates and marks; other invisible characters.
      {"a\xe2\x80\xae" "b\xe2\x80\xaa" "c\xe2\x81\xa6" "d\xe2\x80\x8f" "e\xd8\x9c",
       "\"a\\u202eb\\u202ac\\u2066d\\u200fe\\u061c\"", "a\\u202eb\\u202ac\\u2066d\\u200fe\\u061c"},
      {"\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf|\xf3\xa0\x80\x81", "\"\\u00a0|\\u2028|\\ufeff|\\U000e0001\"",
       "\\u00a0|\\u2028|\\ufeff|\\U000e0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(Escape(c.in), c.bare) << c.in;
  }
  EXPECT_EQ(Sprintf("%q", "a b"), "\"a b\"");
}

// A text whose escaped form passes 1 KiB is cut before the character that does not fit, never
// inside a character or an escape, and marked after the closing quote with its whole length.
TEST(Escape, LongTextsAreCutWithTheirLength) {
  const std::string fits(kEscapedLimit, 'a');
  const std::string han = "\xe8\xb4\xa6";  // 账: three bytes
  std::string escapedBytes;  // 256 escapes of four bytes: what fits of 1000 bytes that are not UTF-8
  for (int i = 0; i < 256; ++i) escapedBytes += "\\xff";
  const Case cases[] = {
      {fits, "\"" + fits + "\"", fits},
      {fits + "b", "\"" + fits + "\"[cut:1025]", fits + "[cut:1025]"},
      {std::string(300000, 'x'), "\"" + std::string(1024, 'x') + "\"[cut:300000]", std::string(1024, 'x') + "[cut:300000]"},
      // 1022 bytes, then a character of three: it would end at 1025.
      {std::string(1022, 'a') + han, "\"" + std::string(1022, 'a') + "\"[cut:1025]", std::string(1022, 'a') + "[cut:1025]"},
      // 1020 bytes, then an escape of six (\u009b): it would end at 1026.
      {std::string(1020, 'a') + "\xc2\x9b", "\"" + std::string(1020, 'a') + "\"[cut:1022]",
       std::string(1020, 'a') + "[cut:1022]"},
      {std::string(1000, '\xff'), "\"" + escapedBytes + "\"[cut:1000]", escapedBytes + "[cut:1000]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in.substr(0, 40);
    EXPECT_EQ(Escape(c.in), c.bare) << c.in.substr(0, 40);
  }
}

}  // namespace
}  // namespace corvane::formatter::util
