// users perm and users quota through the built executable: the records they log and the
// configuration file's account entry afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Each test builds its own folder through the real users add command, so account changes made by
// one test cannot reach the next.
class AccountRules : public ::testing::Test {
 protected:
  // A status of 0 shows only that the program ran to its end, since refused account commands exit
  // with 0 too.
  void SetUp() override {
    fs::create_directories(f / "data");
    ASSERT_EQ(f.Run({"users", "add", "alice", "secret", f / "data"}).status, 0);
  }
  // Parses the file afresh on each call, so the result reflects the last command run. Index 0 is
  // alice because she is the only account added. On an empty users array the non-const operator[]
  // would yield null rather than fail.
  nlohmann::json Alice() const { return nlohmann::json::parse(ReadFile(f / "corvane.json"))["users"][0]; }
  CorvaneFolder f;
};

TEST_F(AccountRules, PermWritesWordsOnceInTheOrderGivenAndAnEmptyListRemovesTheFolder) {
  EXPECT_THAT(f.Run({"users", "perm", "alice", "/", "list", "upload", "list"}).Messages("INFO"),
              ElementsAre("set permissions of [alice] on [/] success!"));
  // The trailing slash is dropped from the stored key, so the later call that names "/incoming"
  // with no words removes this same entry.
  EXPECT_THAT(f.Run({"users", "perm", "alice", "/incoming/", "*"}).Messages("INFO"),
              ElementsAre("set permissions of [alice] on [/incoming] success!"));
  EXPECT_EQ(Alice()["permissions"], nlohmann::json::parse(R"({"/": ["list", "upload"], "/incoming": ["*"]})"));
  f.Run({"users", "perm", "alice", "/incoming"});
  EXPECT_EQ(Alice()["permissions"], nlohmann::json::parse(R"({"/": ["list", "upload"]})"));
  // The entry's other keys stay as they were; sorted, as the file keeps them.
  const std::string text = ReadFile(f / "corvane.json");
  // Matching raw text rather than parsed JSON also pins the key order and shows that no other key
  // sits between name and remark.
  EXPECT_NE(text.find(R"("name":"alice","pass":"5ebe2294ecd0e0f08eab7690d2a6ee69","permissions":{"/":["list","upload"]},)"
                      R"("remark":"alice")"),
            std::string::npos)
      << text;
}

TEST_F(AccountRules, QuotaWritesBothFiguresAndZeroRemovesThem) {
  EXPECT_THAT(f.Run({"users", "quota", "alice", "1048576", "100"}).Messages("INFO"),
              ElementsAre("set quota of [alice] to 1048576 bytes and 100 files success!"));
  EXPECT_EQ(Alice()["quota_bytes"], 1048576);
  EXPECT_EQ(Alice()["quota_files"], 100);
  // The two figures are independent: 0 drops quota_bytes while 5 replaces the earlier 100. Reading
  // quota_files afterwards also proves that the account is still there, which the absent key alone
  // would not.
  f.Run({"users", "quota", "alice", "0", "5"});
  EXPECT_FALSE(Alice().contains("quota_bytes"));
  EXPECT_EQ(Alice()["quota_files"], 5);
}

TEST_F(AccountRules, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some cases put a valid value before the bad one, such as "list" before "write" or 1 before
  // "many", so a command that saved its arguments one by one would be caught.
  const Case cases[] = {
      {{"users", "perm", "bob", "/", "list"}, "user [bob] not exist!"},
      {{"users", "perm", "alice", "/", "list", "write"}, "permission word error:unknown permission word \"write\""},
      {{"users", "perm", "alice", "incoming", "list"}, "folder [incoming] is not a path from the root!"},
      {{"users", "perm", "alice"}, "format: users perm username folder [word...]"},
      {{"users", "quota", "bob", "1", "1"}, "user [bob] not exist!"},
      {{"users", "quota", "alice", "-1", "1"}, "quota bytes [-1] is not a whole number!"},
      {{"users", "quota", "alice", "1", "many"}, "quota files [many] is not a whole number!"},
      {{"users", "quota", "alice", "1"}, "format: users quota username bytes files"},
  };
  // One snapshot serves all cases, because each must leave these exact bytes for the next.
  const std::string before = ReadFile(f / "corvane.json");
  for (const auto& c : cases) {
    Outcome o = f.Run(c.args);
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:" + c.args[0] + ",Error:" + c.error)) << c.error;
    EXPECT_EQ(ReadFile(f / "corvane.json"), before) << c.error;
  }
}

}  // namespace
}  // namespace corvane::main::testing
