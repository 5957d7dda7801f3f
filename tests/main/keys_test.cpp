// users keys, users key add and users key del through the built executable: the records they
// log and the configuration file's bytes afterwards.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/corvane_folder.h"
#include "ssh/test_support.h"

namespace corvane::main::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// What ssh-keygen -l gives as a public key's fingerprint.
std::string Fingerprint(const ssh::testkit::TempDir& dir, const std::string& name) {
  // The same file takes every listing, since ">" empties it first; that works because each call
  // reads it back before returning.
  std::string listing = dir / "listing";
  ssh::testkit::RunCommand("ssh-keygen -l -f '" + (dir / (name + ".pub")) + "' > '" + listing + "'");
  std::string text = ReadFile(listing);
  // The listing reads "<bits> <fingerprint> <comment> (<type>)", so the fingerprint lies between
  // the first two blanks: for "256 SHA256:abc ed@laptop (ED25519)" start is 4 and "SHA256:abc" is
  // returned.
  size_t start = text.find(' ') + 1;
  return text.substr(start, text.find(' ', start) - start);
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    data = f / "data";
    // A fatal failure here keeps the test's body from running without the accounts' directory.
    ASSERT_EQ(ssh::testkit::RunCommand("mkdir '" + data + "'"), 0);
    // "rsa1024" is there to be refused as too short, and "other" is a valid key that no test gets
    // into an account. Both "ed" and "other" take the ed25519 default at the end of the chain.
    for (const char* name : {"ed", "p384", "rsa", "rsa1024", "other"}) {
      // name is a const char*, so one side has to be a std::string: == between two pointers would
      // compare addresses, not text.
      std::string args = name == std::string("p384")      ? "-t ecdsa -b 384"
                         : name == std::string("rsa")     ? "-t rsa -b 2048"
                         : name == std::string("rsa1024") ? "-t rsa -b 1024"
                                                          : "-t ed25519";
      ssh::testkit::MakeKey(keys, name, args + " -C '" + name + "@laptop'");
    }
    // alice comes first, so she is users[0] in the file, which ListShowsLinesThatCannotLogIn
    // relies on.
    f.Run({"users", "add", "alice", "secret", data});
    f.Run({"users", "add", "bob", "secret", data});
    withoutKeys = ReadFile(f / "corvane.json");
  }
  std::string Line(const std::string& name) { return ssh::testkit::PublicKeyLine(keys, name); }

  CorvaneFolder f;
  ssh::testkit::TempDir keys;
  std::string data;
  std::string withoutKeys;  // the file with alice and bob, before any key
};

// Keys added, listed and deleted; the file without keys afterwards is the file it was before.
TEST_F(Keys, AddListDel) {
  // The order here is the one that the file and the listing are expected to show below.
  for (const char* name : {"ed", "p384", "rsa"}) {
    Outcome o = f.Run({"users", "key", "add", "alice", Line(name)});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("added key [" + Fingerprint(keys, name) + "] to [alice] success!"));
    EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
  }
  // Kept in the order added, between "gid" and "name"; bob's entry has no "keys".
  std::string file = ReadFile(f / "corvane.json");
  // The raw text is searched, not parsed JSON, so the order of the members and the lack of blanks
  // are checked as well.
  EXPECT_NE(file.find("\"gid\":0,\"keys\":[\"" + Line("ed") + "\",\"" + Line("p384") + "\",\"" + Line("rsa") +
                      "\"],\"name\":\"alice\""),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("{\"enabled\":true,\"gid\":0,\"name\":\"bob\""), std::string::npos) << file;

  Outcome list = f.Run({"users", "keys", "alice"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.Messages("INFO"),
              ElementsAre("fingerprint:" + Fingerprint(keys, "ed") + ",type:ssh-ed25519,comment:ed@laptop",
                          "fingerprint:" + Fingerprint(keys, "p384") + ",type:ecdsa-sha2-nistp384,comment:p384@laptop",
                          "fingerprint:" + Fingerprint(keys, "rsa") + ",type:ssh-rsa,comment:rsa@laptop",
                          "keys total:3"));
  EXPECT_THAT(f.Run({"users", "keys", "bob"}).Messages("INFO"), ElementsAre("keys total:0"));

  // Another order than the adding one: the middle key goes first, then the first, then the last,
  // so [ed, p384, rsa] becomes [ed, rsa], [rsa] and nothing.
  for (const char* name : {"p384", "ed", "rsa"}) {
    Outcome o = f.Run({"users", "key", "del", "alice", Fingerprint(keys, name)});
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("deleted key [" + Fingerprint(keys, name) + "] from [alice] success!"));
    EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
  }
  // Equal bytes mean that deleting the last key also drops the "keys" member; an empty array left
  // behind would fail here.
  EXPECT_EQ(ReadFile(f / "corvane.json"), withoutKeys);

  // The account commands leave an account's keys as they are.
  f.Run({"users", "key", "add", "alice", Line("ed")});
  std::string withKey = ReadFile(f / "corvane.json");
  f.Run({"users", "add", "carol", "secret", data});
  f.Run({"users", "del", "carol", "secret"});
  EXPECT_EQ(ReadFile(f / "corvane.json"), withKey);
}

// alice holds "ed" throughout and bob holds nothing. No case may change the file, so the cases do
// not depend on their order.
TEST_F(Keys, Refusals) {
  f.Run({"users", "key", "add", "alice", Line("ed")});
  const std::string before = ReadFile(f / "corvane.json");
  struct Case {
    Args args;
    std::string error;
  };
  // Some cases have two faults, which pins the order of the checks: "mallory" with "junk" gets the
  // key line error, so the line is parsed before the account is looked up.
  const Case cases[] = {
      {{"users", "key", "add", "", Line("other")}, "username not empty!"},
      {{"users", "key", "add", "mallory", "junk"}, "key line error:unknown key type \"junk\""},
      {{"users", "key", "add", "mallory", Line("other")}, "user [mallory] not exist!"},
      {{"users", "key", "add", "alice", "ssh-ed25519"}, "key line error:the key's data is missing"},
      {{"users", "key", "add", "alice", "command=\"ls\" " + Line("other")},
       "key line error:authorized_keys options are not accepted"},
      {{"users", "key", "add", "alice", Line("rsa1024")}, "key line error:RSA key of 1024 bits: at least 2048 are needed"},
      {{"users", "key", "add", "alice", Line("ed")}, "key [" + Fingerprint(keys, "ed") + "] already exists for [alice]!"},
      // The same key under another comment is the same key.
      {{"users", "key", "add", "alice", Line("ed") + "x"}, "key [" + Fingerprint(keys, "ed") + "] already exists for [alice]!"},
      {{"users", "key", "del", "", Fingerprint(keys, "ed")}, "username not empty!"},
      {{"users", "key", "del", "alice", ""}, "fingerprint not empty!"},
      {{"users", "key", "del", "mallory", Fingerprint(keys, "ed")}, "user [mallory] not exist!"},
      {{"users", "key", "del", "alice", Fingerprint(keys, "other")},
       "key [" + Fingerprint(keys, "other") + "] not exist for [alice]!"},
      {{"users", "key", "del", "bob", Fingerprint(keys, "ed")}, "key [" + Fingerprint(keys, "ed") + "] not exist for [bob]!"},
      {{"users", "keys", ""}, "username not empty!"},
      {{"users", "keys", "mallory"}, "user [mallory] not exist!"},
  };
  for (const auto& c : cases) {
    Outcome o = f.Run(c.args);
    // A refusal still exits with 0; only the ERRO record tells it from a success.
    EXPECT_EQ(o.status, 0) << c.error;
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:" + c.error));
    EXPECT_THAT(o.Messages("INFO"), IsEmpty()) << c.error;
    EXPECT_EQ(ReadFile(f / "corvane.json"), before) << c.error;
  }
}

// A line written by hand that cannot log in is listed as the server logs it, and stays.
TEST_F(Keys, ListShowsLinesThatCannotLogIn) {
  // The file is edited directly because users key add refuses a line such as "junk".
  nlohmann::json config = nlohmann::json::parse(ReadFile(f / "corvane.json"));
  // Two plain strings in braces become a JSON array, with the bad line ahead of the good one.
  config["users"][0]["keys"] = {"junk", Line("ed")};
  WriteFile(f / "corvane.json", config.dump());
  Outcome o = f.Run({"users", "keys", "alice"});
  // The record counts lines from 1, so "junk" at index 0 is key 1, while the total below counts
  // only the key that can log in.
  EXPECT_THAT(o.Messages("ERRO"), ElementsAre("key 1 of account \"alice\" cannot log in, left out: unknown key type \"junk\""));
  EXPECT_THAT(o.Messages("INFO"), ElementsAre("fingerprint:" + Fingerprint(keys, "ed") + ",type:ssh-ed25519,comment:ed@laptop",
                                              "keys total:1"));
  f.Run({"users", "key", "del", "alice", Fingerprint(keys, "ed")});
  // Deleting the good key must not tidy away the unusable line, so "keys" stays with one element.
  EXPECT_NE(ReadFile(f / "corvane.json").find("\"keys\":[\"junk\"]"), std::string::npos);
}

// A comment is its owner's text: listed escaped and cut as the log writes any text from outside.
TEST_F(Keys, CommentsAreListedEscapedAndCut) {
  const std::string line = Line("ed");
  // The last blank is the one before the comment, as "ed@laptop" has none itself. The cut takes
  // that blank too, so the loop puts one back.
  const std::string key = line.substr(0, line.rfind(' '));  // without its comment
  const struct {
    std::string comment, listed;
  } cases[] = {
      {"csi\xc2\x9b" "31m \xe2\x80\xae" "gpj.exe", "csi\\u009b31m \\u202egpj.exe"},
      {"a\tb\\c \"d\"", "a\\tb\\\\c \"d\""},
      {std::string(2000, 'c'), std::string(1024, 'c') + "[cut:2000]"},
  };
  for (const auto& c : cases) {
    // Shortened because the last expected text is 1034 characters long.
    SCOPED_TRACE(c.listed.substr(0, 40));
    ASSERT_EQ(f.Run({"users", "key", "add", "alice", key + " " + c.comment}).status, 0);
    EXPECT_THAT(f.Run({"users", "keys", "alice"}).Messages("INFO"),
                ElementsAre("fingerprint:" + Fingerprint(keys, "ed") + ",type:ssh-ed25519,comment:" + c.listed,
                            "keys total:1"));
    // The next case adds the same key under another comment, which would be refused as a duplicate
    // if this one stayed, and the listing would still show the old comment.
    f.Run({"users", "key", "del", "alice", Fingerprint(keys, "ed")});
  }
}

}  // namespace
}  // namespace corvane::main::testing
