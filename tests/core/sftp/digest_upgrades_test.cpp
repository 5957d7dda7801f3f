#include "core/sftp/digest_upgrades.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/sftp/password.h"
#include "formatter/util/value.h"
#include "support/temp_dir.h"

namespace corvane::core::sftp {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

nlohmann::json Account(const std::string& name, const std::string& pass) {
  return {{"enabled", true}, {"gid", 0}, {"name", name}, {"pass", pass}, {"remark", name}, {"root", "/srv"}, {"uid", 0}};
}

class DigestUpgradesTest : public ::testing::Test {
 protected:
  DigestUpgradesTest() {
    logger_->Handle([this](const logging::Log& log) {
      std::lock_guard lock(mu_);
      lines_.push_back(log.Message);
      return true;
    });
  }

  // The running settings of a server that read these accounts, after the one rewrite of bob's
  // MD5 entry of "pw" as digest, finished.
  std::shared_ptr<const Settings> Rewrite(const nlohmann::json& read, const std::string& digest) {
    Config running;
    running.Users = Accounts(read);
    RunningSettings settings(running, dir_.path() + "/", *logger_);
    {
      DigestUpgrades upgrades(settings, {dir_.path() + "/", "corvane"}, *logger_);
      upgrades.Ask("bob", formatter::util::Md5("pw"), digest);
    }
    return settings.Current();
  }

  static std::vector<Users> Accounts(const nlohmann::json& file) {
    std::vector<Users> accounts;
    for (const auto& a : file["users"]) {
      Users u;
      u.Name = a["name"];
      u.Pass = a["pass"];
      u.Root = a["root"];
      u.Remark = a["remark"];
      u.Enabled = a["enabled"];
      accounts.push_back(u);
    }
    return accounts;
  }

  std::string Pass(const Settings& settings, const std::string& name) {
    for (const Users& u : settings.config.Users) {
      if (u.Name == name) return u.Pass;
    }
    return "";
  }

  std::string path() const { return dir_ / "corvane.json"; }

  TempDir dir_;
  std::shared_ptr<logging::Logger> logger_ = logging::New();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only bob's entry changes: the file's other keys stay, and no setting it lacked is added.
TEST_F(DigestUpgradesTest, TheEntryIsRewrittenInTheFileAndInTheRunningSettings) {
  Result<std::string> digest = MakeDigest(DigestKind::kArgon2id, "pw");
  ASSERT_TRUE(digest.Ok());
  const nlohmann::json file = {
      {"owner", "ops"},
      {"port", 2200},
      {"password_hash", "argon2id"},
      {"users", {Account("alice", formatter::util::Md5("right")), Account("bob", formatter::util::Md5("pw"))}}};
  WriteFile(path(), file.dump(2));
  std::shared_ptr<const Settings> running = Rewrite(file, digest.Value());

  nlohmann::json expected = file;
  expected["users"][1]["pass"] = digest.Value();
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path())), expected);
  EXPECT_EQ(Pass(*running, "bob"), digest.Value());
  EXPECT_EQ(Pass(*running, "alice"), formatter::util::Md5("right"));
  EXPECT_EQ(lines_, std::vector<std::string>{"login: the password entry of account \"bob\" is rewritten as argon2id"});
}

// A command changed bob's entry since the server read it: the file keeps the command's, the
// running settings take the new entry of the password that logged in, until a reload.
TEST_F(DigestUpgradesTest, AnEntryChangedSinceStaysInTheFile) {
  const nlohmann::json read = {{"users", {Account("bob", formatter::util::Md5("pw"))}}};
  const std::string changed = nlohmann::json{{"users", {Account("bob", formatter::util::Md5("new"))}}}.dump();
  WriteFile(path(), changed);
  std::shared_ptr<const Settings> running = Rewrite(read, "$argon2id$new");
  EXPECT_EQ(ReadFile(path()), changed);
  EXPECT_EQ(Pass(*running, "bob"), "$argon2id$new");
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

// A file that cannot be read keeps the running entry, so that the next login asks again.
TEST_F(DigestUpgradesTest, AFileThatCannotBeReadIsReportedAndTheRunningEntryStays) {
  const nlohmann::json read = {{"users", {Account("bob", formatter::util::Md5("pw"))}}};
  std::shared_ptr<const Settings> running = Rewrite(read, "$argon2id$new");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(Pass(*running, "bob"), formatter::util::Md5("pw"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("login: the password entry of account \"bob\" cannot be rewritten as argon2id: open ", 0), 0u)
      << lines_[0];
}

}  // namespace
}  // namespace corvane::core::sftp
