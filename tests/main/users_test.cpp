// users, users add and users del through the built executable: the records they log and
// the configuration file's bytes afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kSecretMd5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// The default configuration with these accounts (JSON text of the list's members).
std::string ConfigWithUsers(const std::string& users) {
  std::string text = kDefaultConfig;
  text.replace(text.find("\"users\":[]"), 10, "\"users\":[" + users + "]");
  return text;
}

std::string Account(const std::string& name, const std::string& md5, const std::string& root) {
  return "{\"enabled\":true,\"gid\":0,\"name\":\"" + name + "\",\"pass\":\"" + md5 + "\",\"remark\":\"" + name +
         "\",\"root\":\"" + root + "\",\"uid\":0}";
}

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(f / "data");
    data = f / "data";
  }
  CorvaneFolder f;
  std::string data;
};

TEST_F(Users, AddWritesTheAccountWithTheDigestAndIgnoresSurplusArguments) {
  Outcome o = f.Run({"users", "add", "alice", "secret", data, "surplus"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.Messages("INFO"), ElementsAre("added [alice] success!"));
  EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
  EXPECT_EQ(ReadFile(f / "corvane.json"), ConfigWithUsers(Account("alice", kSecretMd5, data)));

  // A name differing only in case is another account; a relative directory and a plain
  // file are stored as typed.
  WriteFile(f / "notes.txt", "x");
  EXPECT_THAT(f.Run({"users", "add", "Alice", "密码", "data"}).Messages("INFO"), ElementsAre("added [Alice] success!"));
  EXPECT_THAT(f.Run({"users", "add", "bob", "other", "notes.txt"}).Messages("INFO"),
              ElementsAre("added [bob] success!"));
  EXPECT_EQ(ReadFile(f / "corvane.json"),
            ConfigWithUsers(Account("alice", kSecretMd5, data) + "," +
                            Account("Alice", "a8105204604a0b11e916f3879aae3b0b", "data") + "," +
                            Account("bob", "795f3202b17cb6bc3d4b771d8c6c9eaf", "notes.txt")));

  Outcome list = f.Run({"users"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.Messages("INFO"), ElementsAre("username:alice,dir:" + data, "username:Alice,dir:data",
                                                 "username:bob,dir:notes.txt", "users total:3"));
}

TEST_F(Users, AddRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"users", "add", "", "secret", "data"}, "username not empty!"},
      {{"users", "add", "carol", "", "data"}, "password not empty!"},
      {{"users", "add", "carol", "secret", ""}, "directory not empty!"},
      {{"users", "add", "carol", "secret", "missing"}, "directory [missing] not exist!"},
      {{"users", "add", "alice", "other", "data"}, "user [alice] already exists!"},
  };
  f.Run({"users", "add", "alice", "secret", data});
  std::string before = ReadFile(f / "corvane.json");
  for (const auto& c : cases) {
    Outcome o = f.Run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:" + c.error));
    EXPECT_EQ(ReadFile(f / "corvane.json"), before) << c.error;
  }
}

// A lookup that fails for another reason than absence, here a plain file used as a folder.
TEST_F(Users, AddReportsADirectoryThatCannotBeLookedUp) {
  WriteFile(f / "plain", "x");
  Outcome o = f.Run({"users", "add", "carol", "secret", "plain/sub"});
  EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:directory path error:stat plain/sub: not a directory"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);
}

TEST_F(Users, DelRemovesOnlyTheLastMatchingAccount) {
  WriteFile(f / "corvane.json",
            ConfigWithUsers(Account("alice", kSecretMd5, "/a") + "," + Account("bob", kSecretMd5, "/b") + "," +
                            Account("alice", kSecretMd5, "/c")));
  std::string before = ReadFile(f / "corvane.json");
  for (const auto& args : std::vector<std::vector<std::string>>{{"users", "del", "alice", "wrong"},
                                                                {"users", "del", "ALICE", "secret"},
                                                                {"users", "del", "nobody", "secret"}}) {
    Outcome o = f.Run(args);
    EXPECT_THAT(o.Messages("ERRO"),
                ElementsAre("Args:users,Error:username [" + args[2] + "] not exist or the password is incorrect!"));
    EXPECT_EQ(ReadFile(f / "corvane.json"), before);
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"users", "del", "", "secret"}, {"users", "del", "a", ""}}) {
    EXPECT_THAT(f.Run(args).Messages("ERRO"), ElementsAre(args[2].empty() ? "Args:users,Error:username not empty!"
                                                                          : "Args:users,Error:password not empty!"));
  }

  Outcome o = f.Run({"users", "del", "alice", "secret"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.Messages("INFO"), ElementsAre("deleted [alice] success!"));
  EXPECT_EQ(ReadFile(f / "corvane.json"),
            ConfigWithUsers(Account("alice", kSecretMd5, "/a") + "," + Account("bob", kSecretMd5, "/b")));

  f.Run({"users", "del", "alice", "secret"});
  f.Run({"users", "del", "bob", "secret"});
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);
  EXPECT_THAT(f.Run({"users"}).Messages("INFO"), ElementsAre("users total:0"));
}

// A hand-written file: comments and layout go, keys that are not settings stay, settings
// it lacked are written with their defaults.
TEST_F(Users, AddRewritesAHandWrittenFileCompactly) {
  WriteFile(f / "corvane.json",
            "// hand-written\n{\n  \"port\": 2200, /* moved */\n  \"owner\": \"ops\",\n  \"users\": []\n}\n");
  EXPECT_THAT(f.Run({"users", "add", "alice", "secret", data}).Messages("INFO"), ElementsAre("added [alice] success!"));
  std::string expected = ConfigWithUsers(Account("alice", kSecretMd5, data));
  expected.replace(expected.find("\"port\":2022"), 11, "\"port\":2200");
  expected.replace(expected.find("\"port\""), 0, "\"owner\":\"ops\",");
  EXPECT_EQ(ReadFile(f / "corvane.json"), expected);
}

}  // namespace
}  // namespace corvane::main::testing
