// users, users add and users del through the built executable: the records they log and
// the configuration file's bytes afterwards.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sftp/password.h"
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

// The names of the accounts in the file, in file order.
std::vector<std::string> Names(const std::string& file) {
  std::vector<std::string> names;
  nlohmann::json config = nlohmann::json::parse(ReadFile(file));
  for (const auto& user : config["users"]) names.push_back(user["name"]);
  return names;
}

TEST_F(Users, CommandsRunAtOnceAllLand) {
  std::vector<std::vector<std::string>> adds;
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back("user" + std::to_string(i));
    adds.push_back({"users", "add", names.back(), "secret", data});
  }
  f.Run({"name"});
  std::vector<Outcome> outcomes = f.RunAll(adds);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_THAT(outcomes[i].Messages("INFO"), ElementsAre("added [" + names[i] + "] success!"));
    EXPECT_THAT(outcomes[i].Messages("ERRO"), IsEmpty());
  }
  std::vector<std::string> saved = Names(f / "corvane.json");
  std::sort(saved.begin(), saved.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(saved, names);

  // Deletions and additions at once as well.
  std::vector<std::vector<std::string>> mixed;
  for (int i = 0; i < 8; ++i) mixed.push_back({"users", "del", "user" + std::to_string(i), "secret"});
  for (int i = 16; i < 24; ++i) mixed.push_back({"users", "add", "user" + std::to_string(i), "secret", data});
  for (const Outcome& o : f.RunAll(mixed)) EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
  saved = Names(f / "corvane.json");
  std::sort(saved.begin(), saved.end());
  names.clear();
  for (int i = 8; i < 24; ++i) names.push_back("user" + std::to_string(i));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(saved, names);
}

// A save cut short (the file size limit stops the write; root ignores permission bits) leaves
// the old file whole and says why.
TEST_F(Users, AFailedSaveLeavesTheFileAndReportsTheFailure) {
  for (const char* name : {"alice", "bob", "dave"}) f.Run({"users", "add", name, "secret", data});
  const std::string before = ReadFile(f / "corvane.json");
  const std::string file = f.dir() + "/.//corvane.json";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"users", "add", "carol", "secret", data}, "add [carol] failed:write " + file + ": file too large"},
      {{"users", "del", "alice", "secret"}, "delete [alice] failed:write " + file + ": file too large"},
  };
  for (const auto& c : cases) {
    // Room for the lines on standard output (a file here), not for the new configuration.
    Outcome o = f.Run(c.args, {.fileSizeLimit = 400});
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:" + c.error));
    EXPECT_THAT(o.Messages("INFO"), IsEmpty());
    EXPECT_EQ(ReadFile(f / "corvane.json"), before);
  }
  // No temporary file is left behind.
  EXPECT_EQ(ListDir(f.dir()), (std::vector<std::string>{"corvane", "corvane.json", "corvane.json.lock", "data"}));
  EXPECT_THAT(f.Run({"users", "add", "carol", "secret", data}).Messages("INFO"), ElementsAre("added [carol] success!"));
  EXPECT_THAT(Names(f / "corvane.json"), ElementsAre("alice", "bob", "dave", "carol"));
}

// The first run writes the defaults whole or not at all: a run that cannot write them leaves no
// empty file behind, and the next run writes them.
TEST_F(Users, TheFirstFileIsWrittenWholeOrNotAtAll) {
  // Less than the defaults take; not nothing, as the thread sanitizer's runtime writes a file
  // of its own at start.
  Outcome o = f.Run({"users", "add", "alice", "secret", data}, {.fileSizeLimit = 100});
  EXPECT_FALSE(FileExists(f / "corvane.json"));
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(f.Run({"users", "add", "alice", "secret", data}).Messages("INFO"), ElementsAre("added [alice] success!"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), ConfigWithUsers(Account("alice", kSecretMd5, data)));
}

// corvane.json as a link to the real file: the file is changed, the link stays.
TEST_F(Users, ALinkedFileIsChangedWhereItLies) {
  fs::create_directories(f / "etc");
  WriteFile(f / "etc/corvane.json", kDefaultConfig);
  fs::permissions(f / "etc/corvane.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(f / "etc/corvane.json", f / "corvane.json");
  EXPECT_THAT(f.Run({"users", "add", "alice", "secret", data}).Messages("INFO"), ElementsAre("added [alice] success!"));
  EXPECT_TRUE(fs::is_symlink(f / "corvane.json"));
  EXPECT_EQ(ReadFile(f / "etc/corvane.json"), ConfigWithUsers(Account("alice", kSecretMd5, data)));
  EXPECT_EQ(fs::status(f / "etc/corvane.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// kill -9 at any moment of a save: the file holds the old accounts or the new ones, never an
// empty, partial or mixed file. The kills are spread over the time one command takes.
TEST_F(Users, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  constexpr int kRounds = 240;
  auto started = std::chrono::steady_clock::now();
  f.Run({"users", "add", "first", "secret", data});
  auto oneRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::string accounts = Account("first", kSecretMd5, data);
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int64_t> delay(0, oneRun.count() * 5 / 4);
  int kept = 0, changed = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string name = "user" + std::to_string(i);
    std::string old = ConfigWithUsers(accounts);
    std::string next = ConfigWithUsers(accounts + "," + Account(name, kSecretMd5, data));
    pid_t pid = f.Start({"users", "add", name, "secret", data});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    CorvaneFolder::Wait(pid);
    std::string now = ReadFile(f / "corvane.json");
    if (now == next) {
      accounts += "," + Account(name, kSecretMd5, data);
      ++changed;
    } else {
      ASSERT_EQ(now, old) << "round " << i;
      ++kept;
    }
  }
  RecordProperty("kept", kept);
  RecordProperty("changed", changed);
  // Both ends were reached, so the kills did fall around the saves.
  EXPECT_GT(kept, 0);
  EXPECT_GT(changed, 0);
}

// The file's text with "password_hash" set to kind, where a save puts it.
std::string WithKind(std::string text, const std::string& kind) {
  return text.replace(text.find("\"port\""), 0, "\"password_hash\":\"" + kind + "\",");
}

// The "pass" of each account of the name in the file, in file order.
std::vector<std::string> Entries(const std::string& file, const std::string& name) {
  std::vector<std::string> entries;
  const nlohmann::json config = nlohmann::json::parse(ReadFile(file));
  for (const auto& user : config["users"]) {
    if (user["name"] == name) entries.push_back(user["pass"]);
  }
  return entries;
}

bool Holds(const std::string& entry, const std::string& password) {
  Result<bool> holds = core::sftp::VerifyPassword(entry, password);
  return holds.Ok() && holds.Value();
}

// With "password_hash": "argon2id" the account gets an argon2id entry; the setting stays in the
// file and the account is otherwise as an MD5 one.
TEST_F(Users, AddStoresTheKindTheFileAsksFor) {
  WriteFile(f / "corvane.json", WithKind(kDefaultConfig, "argon2id"));
  Outcome o = f.Run({"users", "add", "alice", "secret", data});
  EXPECT_THAT(o.Messages("INFO"), ElementsAre("added [alice] success!"));
  std::vector<std::string> entries = Entries(f / "corvane.json", "alice");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(core::sftp::IsArgon2id(entries[0])) << entries[0];
  EXPECT_TRUE(Holds(entries[0], "secret"));
  EXPECT_FALSE(Holds(entries[0], "Secret"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), WithKind(ConfigWithUsers(Account("alice", entries[0], data)), "argon2id"));

  // An argon2id entry is deleted with its password, as an MD5 one is.
  EXPECT_THAT(f.Run({"users", "del", "alice", "wrong"}).Messages("ERRO"),
              ElementsAre("Args:users,Error:username [alice] not exist or the password is incorrect!"));
  EXPECT_THAT(f.Run({"users", "del", "alice", "secret"}).Messages("INFO"), ElementsAre("deleted [alice] success!"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), WithKind(kDefaultConfig, "argon2id"));
}

TEST_F(Users, AnUnknownKindOfDigestRefusesTheCommands) {
  const std::string file = WithKind(ConfigWithUsers(Account("alice", kSecretMd5, data)), "sha1");
  WriteFile(f / "corvane.json", file);
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"users", "add", "bob", "secret", data}, "add [bob] failed:password_hash: not \"md5\" or \"argon2id\""},
           {{"users", "passwd", "alice", "new"}, "change [alice] password failed:password_hash: not \"md5\" or \"argon2id\""},
       }) {
    EXPECT_THAT(f.Run(args).Messages("ERRO"), ElementsAre("Args:users,Error:" + error));
    EXPECT_EQ(ReadFile(f / "corvane.json"), file);
  }
}

TEST_F(Users, PasswdRefusals) {
  const std::string file = ConfigWithUsers(Account("alice", kSecretMd5, data));
  WriteFile(f / "corvane.json", file);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"users", "passwd", "", "new"}, "username not empty!"},
      {{"users", "passwd", "alice", ""}, "password not empty!"},
      {{"users", "passwd", "nobody", "new"}, "user [nobody] not exist!"},
      {{"users", "passwd", "ALICE", "new"}, "user [ALICE] not exist!"},
  };
  for (const Case& c : cases) {
    Outcome o = f.Run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:" + c.error));
    EXPECT_THAT(o.Messages("INFO"), IsEmpty());
    EXPECT_EQ(ReadFile(f / "corvane.json"), file) << c.error;
  }
}

// Every account of the name gets the new password, of the kind the file asks for; the others
// stay as they were.
TEST_F(Users, PasswdStoresTheNewPasswordOfEveryAccountOfTheName) {
  const std::string bob = Account("bob", kSecretMd5, "/b");
  for (const std::string kind : {"md5", "argon2id"}) {
    SCOPED_TRACE(kind);
    WriteFile(f / "corvane.json",
              WithKind(ConfigWithUsers(Account("alice", kSecretMd5, "/a") + "," + bob + "," +
                                       Account("alice", "$argon2id$old", "/c")),
                       kind));
    Outcome o = f.Run({"users", "passwd", "alice", "new pass"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("changed [alice] password success!"));
    EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
    std::vector<std::string> entries = Entries(f / "corvane.json", "alice");
    ASSERT_EQ(entries.size(), 2u);
    for (const std::string& entry : entries) {
      EXPECT_EQ(core::sftp::IsArgon2id(entry), kind == "argon2id") << entry;
      EXPECT_TRUE(Holds(entry, "new pass"));
      EXPECT_FALSE(Holds(entry, "secret"));
    }
    EXPECT_EQ(ReadFile(f / "corvane.json"),
              WithKind(ConfigWithUsers(Account("alice", entries[0], "/a") + "," + bob + "," +
                                       Account("alice", entries[1], "/c")),
                       kind));
  }
}

}  // namespace
}  // namespace corvane::main::testing
