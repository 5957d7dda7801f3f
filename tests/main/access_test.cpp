// users expire, users allow and users show through the built executable: the records they log
// and the configuration file's bytes afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    data = f / "data";
    std::filesystem::create_directories(data);
    f.Run({"users", "add", "alice", "secret", data});
    f.Run({"users", "add", "bob", "secret", data});
    plain = ReadFile(f / "corvane.json");
  }
  // The account's entry in the file.
  nlohmann::json Account(const std::string& name) {
    const nlohmann::json config = nlohmann::json::parse(ReadFile(f / "corvane.json"));
    for (const auto& account : config["users"]) {
      if (account["name"] == name) return account;
    }
    return nullptr;
  }

  CorvaneFolder f;
  std::string data;
  std::string plain;  // the file with alice and bob, before any change
};

// A command that cannot be carried out says why in the form of the other account commands, and
// leaves the file as it was.
TEST_F(Access, RefusalsLeaveTheFileAlone) {
  const std::string notADay = " is not a day written YYYY-MM-DD";
  struct Case {
    Args args;
    std::string error;
  } const cases[] = {
      {{"users", "expire", "nobody", "2030-01-01"}, "user [nobody] not exist!"},
      {{"users", "expire", "Alice", "never"}, "user [Alice] not exist!"},
      {{"users", "expire", "", "2030-01-01"}, "username not empty!"},
      {{"users", "expire", "alice", "2026-02-30"}, "date error:\"2026-02-30\"" + notADay},
      {{"users", "expire", "alice", "tomorrow"}, "date error:\"tomorrow\"" + notADay},
      {{"users", "expire", "alice"}, "format: users expire username date|never"},
      {{"users", "allow", "nobody", "10.0.0.0/8"}, "user [nobody] not exist!"},
      {{"users", "allow", "alice", "10.0.0.1/8"}, "address error:\"10.0.0.1/8\" has bits set beyond its prefix length"},
      {{"users", "allow", "alice", "192.0.2.7", "host.example"},
       "address error:\"host.example\" is not an IP address or a CIDR range"},
      {{"users", "allow", "alice", "2001:db8::/129"}, "address error:\"2001:db8::/129\" has no valid prefix length"},
      {{"users", "allow", "alice", "10.0.0.0/8", "any"}, "address error:\"any\" stands alone"},
      {{"users", "allow", "alice"}, "format: users allow username address...|any"},
      {{"users", "show", "nobody"}, "user [nobody] not exist!"},
      {{"users", "show"}, "format: users show username"},
  };
  for (const Case& c : cases) {
    Outcome o = f.Run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:users,Error:" + c.error));
    EXPECT_THAT(o.Messages("INFO"), IsEmpty()) << c.error;
    EXPECT_EQ(ReadFile(f / "corvane.json"), plain) << c.error;
  }
}

// Each change is written to the file and shown by users show, never with the digest; "never"
// and "any" remove the keys, leaving the file as it was.
TEST_F(Access, ChangesAreWrittenShownAndRemoved) {
  struct Step {
    Args args;
    std::string logged;
    nlohmann::json expires, allowFrom;  // alice's keys in the file afterwards; null when absent
  } const steps[] = {
      {{"users", "expire", "alice", "2030-12-31"}, "set expires [2030-12-31] for [alice] success!", "2030-12-31",
       nullptr},
      {{"users", "allow", "alice", "192.0.2.7", "2001:db8::/32", "192.0.2.7", "10.0.0.0/8"},
       "set allow_from [192.0.2.7 2001:db8::/32 10.0.0.0/8] for [alice] success!", "2030-12-31",
       {"192.0.2.7", "2001:db8::/32", "10.0.0.0/8"}},
      {{"users", "expire", "alice", "2028-02-29"}, "set expires [2028-02-29] for [alice] success!", "2028-02-29",
       {"192.0.2.7", "2001:db8::/32", "10.0.0.0/8"}},
  };
  for (const Step& step : steps) {
    Outcome o = f.Run(step.args);
    EXPECT_THAT(o.Messages("INFO"), ElementsAre(step.logged));
    EXPECT_THAT(o.Messages("ERRO"), IsEmpty());
    nlohmann::json alice = Account("alice");
    EXPECT_EQ(alice.value("expires", nlohmann::json()), step.expires) << step.logged;
    EXPECT_EQ(alice.value("allow_from", nlohmann::json()), step.allowFrom) << step.logged;
    EXPECT_FALSE(Account("bob").contains("expires"));
    EXPECT_FALSE(Account("bob").contains("allow_from"));
  }

  Outcome shown = f.Run({"users", "show", "alice"});
  EXPECT_THAT(shown.Messages("INFO"),
              ElementsAre("name: alice", "root: " + data, "enabled: true", "uid: 0", "gid: 0", "remark: alice",
                          "keys: 0", "permissions: all", "quota_bytes: none", "quota_files: none",
                          "expires: 2028-02-29", "allow_from: 192.0.2.7 2001:db8::/32 10.0.0.0/8",
                          "atomic_uploads: false"));
  EXPECT_THAT(shown.Messages("ERRO"), IsEmpty());
  EXPECT_EQ(shown.out.find(Account("alice")["pass"].get<std::string>()), std::string::npos) << shown.out;

  EXPECT_THAT(f.Run({"users", "expire", "alice", "never"}).Messages("INFO"),
              ElementsAre("removed expires for [alice] success!"));
  EXPECT_THAT(f.Run({"users", "allow", "alice", "any", "any"}).Messages("INFO"),
              ElementsAre("removed allow_from for [alice] success!"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), plain);
  EXPECT_THAT(f.Run({"users", "show", "bob"}).Messages("INFO"),
              ElementsAre("name: bob", "root: " + data, "enabled: true", "uid: 0", "gid: 0", "remark: bob", "keys: 0",
                          "permissions: all", "quota_bytes: none", "quota_files: none", "expires: never",
                          "allow_from: any", "atomic_uploads: false"));
}

// users show of settings written by hand: keys and permissions, which these commands do not
// set, and a key that the server would refuse, which it names.
TEST_F(Access, ShowsHandWrittenSettings) {
  nlohmann::json config = nlohmann::json::parse(plain);
  config["users"][0]["permissions"] = {{"/", {"list", "download"}}};
  config["users"][0]["keys"] = {"ssh-ed25519 AAAA one", "ssh-ed25519 BBBB two"};
  config["users"][1]["expires"] = "someday";
  config["atomic_uploads"] = true;  // the account's own key would win over it
  WriteFile(f / "corvane.json", config.dump());
  Outcome alice = f.Run({"users", "show", "alice"});
  EXPECT_THAT(alice.Messages("INFO"),
              ElementsAre("name: alice", "root: " + data, "enabled: true", "uid: 0", "gid: 0", "remark: alice",
                          "keys: 2", "permissions: {\"/\":[\"list\",\"download\"]}", "quota_bytes: none",
                          "quota_files: none", "expires: never", "allow_from: any", "atomic_uploads: true"));
  EXPECT_THAT(alice.Messages("ERRO"), IsEmpty());
  Outcome bob = f.Run({"users", "show", "bob"});
  EXPECT_THAT(bob.Messages("INFO"), ::testing::Contains("expires: someday"));
  EXPECT_THAT(bob.Messages("ERRO"),
              ElementsAre("settings of [bob] cannot be used:expires: \"someday\" is not a day written YYYY-MM-DD"));
}

}  // namespace
}  // namespace corvane::main::testing
