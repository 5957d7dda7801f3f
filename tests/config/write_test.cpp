/*
 * Tests how a Config is changed, dumped, saved and cleared. Most tests load JSON text, act on the
 * store, and compare either its compact, key-sorted dump or the exact error message. The dump
 * tests also look at the file or stream afterwards, since a failed encoding must leave the target
 * as it was. File tests work in a TempDir, which must outlive the paths built from it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "config/config.h"
#include "support/temp_dir.h"

namespace corvane::config {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

struct SetCase {
  const char* name;
  const char* data;  // JSON loaded first
  std::string key;
  Value value;
  // When true, ">" in the key leads into nested maps and lists; when false, the key is stored
  // whole at the top level.
  bool path;
  const char* error;  // "" for success
  const char* dump;   // ToJSON afterwards, without the line feed
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetTest, PutsTheValueWhereTheKeySays) {
  const SetCase& tc = GetParam();
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", tc.data));
  // Success is compared as an empty message, so one check covers both outcomes.
  EXPECT_EQ(c.Set(tc.key, tc.value, tc.path).Message(), tc.error);
  EXPECT_EQ(c.ToJSON(), std::string(tc.dump) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetTest,
    ::testing::Values(
        SetCase{"TopLevel", R"({"a": 1})", "b", "x", true, "", R"({"a":1,"b":"x"})"},
        SetCase{"ReplacesTopLevel", R"({"a": {"x": 1}})", "a", 2, true, "", R"({"a":2})"},
        SetCase{"NormalFormBuildsMaps", "{}", " >a>b> ", 1, true, "", R"({"a":{"b":1}})"},
        SetCase{"MergesIntoMap", R"({"a": {"x": 2}})", "a>b>c", 1, true, "", R"({"a":{"b":{"c":1},"x":2}})"},
        SetCase{"KeepsSiblingsDeepDown", R"({"a": {"b": {"c": 1}}})", "a>b>d", 2, true, "", R"({"a":{"b":{"c":1,"d":2}}})"},
        SetCase{"ReplacesPlainValueInsideMap", R"({"a": {"b": 5}})", "a>b>c", 1, true, "", R"({"a":{"b":{"c":1}}})"},
        SetCase{"PathThroughScalarIsAWholeKey", R"({"a": 5})", "a>b", 1, true, "", R"({"a":5,"a\u003eb":1})"},
        SetCase{"PathFlagOff", R"({"a": {"b": 0}})", "a>b", 1, false, "", R"({"a":{"b":0},"a\u003eb":1})"},
        SetCase{"ListElement", R"({"l": [1, 2, 3]})", "l>1", "x", true, "", R"({"l":[1,"x",3]})"},
        SetCase{"ListPastTheEnd", R"({"l": [1, 2, 3]})", "l>3", "x", true, "", R"({"l":[1,2,3]})"},
        SetCase{"ListNegative", R"({"l": [1, 2, 3]})", "l>-1", "x", true, "", R"({"l":[1,2,3]})"},
        SetCase{"ListTwoLevels", R"({"l": [1, 2, 3]})", "l>1>y", "x", true,
                "max allow 1 level for setting array value, current key: l>1>y", R"({"l":[1,2,3]})"},
        SetCase{"ListNotAPosition", R"({"l": [1]})", "l>first", "x", true,
                "max allow 1 level for setting array value, current key: l>first", R"({"l":[1]})"},
        SetCase{"EmptyKey", R"({"a": 1})", "", 1, true, "the config key is cannot be empty", R"({"a":1})"},
        SetCase{"OnlySeparators", R"({"a": 1})", " >> ", 1, true, "the config key is cannot be empty", R"({"a":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetTest, ReadonlyStoreRefusesChanges) {
  Config c("test");
  c.Readonly();
  EXPECT_EQ(c.Set("a", 1).Message(), "the config instance in 'readonly' mode");
  EXPECT_TRUE(c.IsEmpty());
  // ClearAll also lifts the readonly mode, so the next Set succeeds.
  c.ClearAll();
  EXPECT_FALSE(c.Set("a", 1));
}

TEST(LoadOSEnvTest, SetsKeysFromUpperCaseVariables) {
  ::setenv("CORVANE_TEST_NAME", "n1", 1);
  ::setenv("DB>HOST", "h1", 1);
  ::unsetenv("CORVANE_TEST_NONE");
  Config c("test");
  // Each name is looked up in upper case but stored as given. An unset variable is stored as an
  // empty string, and "db>host" builds a nested map.
  c.LoadOSEnv({"corvane_test_name", "db>host", "corvane_test_none"});
  EXPECT_EQ(c.ToJSON(), R"({"corvane_test_name":"n1","corvane_test_none":"","db":{"host":"h1"}})"
                        "\n");
}

TEST(DumpTest, EmptyStoreWritesNothing) {
  TempDir dir;
  Config c("test");
  EXPECT_EQ(c.ToJSON(), "");
  std::ostringstream out;
  auto [n, err] = c.WriteTo(out);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  WriteFile(dir / "c.json", "old");
  // Saving an empty store still truncates the file, so "old" is gone.
  EXPECT_FALSE(c.Save(dir / "c.json"));
  EXPECT_EQ(ReadFile(dir / "c.json"), "");
}

TEST(DumpTest, WriteToCountsTheBytesWithTheLineFeed) {
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"b": [true], "a": "x"})"));
  std::ostringstream out;
  auto [n, err] = c.WriteTo(out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(), "{\"a\":\"x\",\"b\":[true]}\n");
  EXPECT_EQ(n, out.str().size());
}

TEST(DumpTest, SaveCreatesTheFileWithTheDump) {
  TempDir dir;
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"port": 2022})"));
  // The umask is process-wide and shapes the mode of a new file, so it is fixed for the save and
  // restored before an assertion can return early.
  mode_t old = ::umask(022);
  Error err = c.Save(dir / "new.json");
  ::umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(ReadFile(dir / "new.json"), "{\"port\":2022}\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Saving over an existing file must work as well.
  EXPECT_FALSE(c.SaveTo(dir / "new.json", "json"));
}

TEST(DumpTest, MissingEncoderLeavesTheFileAlone) {
  TempDir dir;
  WriteFile(dir / "c.json", "{\"keep\":1}\n");
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"a": 1})"));
  // The alias "yml" is resolved to "yaml" before the encoder lookup, as the message shows.
  c.Options().DumpFormat = "yml";
  EXPECT_EQ(c.Save(dir / "c.json").Message(), "no exists or no register encoder for the format: yaml");
  // The encoder has to be found before the file is opened, or the old content would be truncated.
  EXPECT_EQ(ReadFile(dir / "c.json"), "{\"keep\":1}\n");
  std::ostringstream out;
  EXPECT_EQ(c.DumpTo(out, "toml").second.Message(), "no exists or no register encoder for the format: toml");
  EXPECT_EQ(out.str(), "");
}

TEST(DumpTest, SaveReportsOpenAndWriteErrors) {
  TempDir dir;
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"a": 1})"));
  EXPECT_EQ(c.Save(dir / "no/such.json").Message(), "open " + (dir / "no/such.json") + ": no such file or directory");
  // On Linux /dev/full opens normally and fails each write with ENOSPC, which reaches the error
  // path after a successful open.
  EXPECT_EQ(c.Save("/dev/full").Message(), "write /dev/full: no space left on device");
}

TEST(ClearTest, ClearDataEmptiesDataAndLoadedFiles) {
  TempDir dir;
  WriteFile(dir / "a.json", R"({"a": 1})");
  Config c("test");
  ASSERT_FALSE(c.LoadFiles({dir / "a.json"}));
  c.Readonly();
  // Readonly blocks Set but not ClearData, which empties the data and the list of loaded files and
  // keeps the options.
  c.ClearData();
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_TRUE(c.LoadedFiles().empty());
  EXPECT_TRUE(c.Options().Readonly);
  c.ClearAll();
  EXPECT_FALSE(c.Options().Readonly);
}

}  // namespace
}  // namespace corvane::config
