// Reloads of the front end as a process that change the accounts of connections already
// logged in, with libssh clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "formatter/util/value.h"
#include "server_process.h"
#include "ssh/ssh_client.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::Client;
using ssh::testkit::MakeKey;
using ssh::testkit::PublicKeyLine;
using ssh::testkit::TempDir;
using testkit::ServerProcess;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"k1", "k2"}) MakeKey(keys_, name, "-t ed25519");
  }

  nlohmann::json Alice(bool enabled, const std::vector<std::string>& keys) {
    nlohmann::json keyLines = nlohmann::json::array();
    for (const std::string& key : keys) keyLines.push_back(PublicKeyLine(keys_, key));
    return {{"name", "alice"},
            {"pass", formatter::util::Md5("right")},
            {"root", server_->DataDir().string()},
            {"enabled", enabled},
            {"keys", keyLines}};
  }
  nlohmann::json Bob() {
    return {{"name", "bob"}, {"pass", formatter::util::Md5("pw")}, {"root", server_->DataDir().string()}, {"enabled", true}};
  }

  // A client logged in as user, with its password ("password") or the key of that name.
  std::unique_ptr<Client> LogIn(const std::string& user, const std::string& how) {
    auto client = std::make_unique<Client>(server_->Port(), user);
    EXPECT_TRUE(client->Connect()) << client->Error();
    if (how == "password") {
      EXPECT_EQ(client->Password(user == "bob" ? "pw" : "right"), SSH_AUTH_SUCCESS) << how;
    } else {
      ssh_key key = nullptr;
      EXPECT_EQ(ssh_pki_import_privkey_file((keys_ / how).c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
      EXPECT_EQ(ssh_userauth_publickey(client->Session(), nullptr, key), SSH_AUTH_SUCCESS) << how;
      ssh_key_free(key);
    }
    return client;
  }

  void Reload(const nlohmann::json& overrides) {
    server_->WriteConfig(overrides);
    ASSERT_EQ(kill(server_->Pid(), SIGHUP), 0);
    ASSERT_TRUE(server_->WaitForLog("reload: the configuration file is read again", ++reloads_)) << server_->Log();
  }

  static bool OpensAChannel(Client& client) {
    ssh_channel channel = ssh_channel_new(client.Session());
    const bool opened = channel != nullptr && ssh_channel_open_session(channel) == SSH_OK;
    if (channel != nullptr) ssh_channel_free(channel);
    return opened;
  }

  TempDir keys_;
  std::unique_ptr<ServerProcess> server_ = std::make_unique<ServerProcess>();
  int reloads_ = 0;
};

// A reload that takes away what a connection logged in with ends that connection, and only it:
// removing or disabling the account ends all of its connections, removing a key ends those
// that logged in with it.
TEST_F(ReloadTest, ConnectionsWhoseLoginIsRevokedEnd) {
  struct Login {
    std::string user, how;
    bool ends;
  };
  struct Case {
    std::string change;
    nlohmann::json usersAfter;
    std::vector<Login> logins;
  };
  const Case cases[] = {
      {"alice removed", nlohmann::json::array({Bob()}), {{"alice", "password", true}, {"alice", "k1", true}, {"bob", "password", false}}},
      {"alice disabled", nlohmann::json::array({Alice(false, {"k1", "k2"}), Bob()}), {{"alice", "password", true}, {"alice", "k2", true}, {"bob", "password", false}}},
      {"k1 removed", nlohmann::json::array({Alice(true, {"k2"}), Bob()}), {{"alice", "k1", true}, {"alice", "k2", false}, {"alice", "password", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    server_ = std::make_unique<ServerProcess>();
    server_->WriteConfig({{"users", {Alice(true, {"k1", "k2"}), Bob()}}});
    server_->MakeKey("-t ed25519");
    ASSERT_TRUE(server_->Start()) << server_->Log();
    reloads_ = 0;
    std::vector<std::unique_ptr<Client>> clients;
    for (const Login& login : c.logins) clients.push_back(LogIn(login.user, login.how));

    Reload({{"users", c.usersAfter}});
    int ending = 0;
    for (const Login& login : c.logins) ending += login.ends ? 1 : 0;
    EXPECT_TRUE(server_->WaitForLog("已关闭：SFTP 服务，错误：ssh: connection closed", ending)) << server_->Log();
    EXPECT_EQ(ServerProcess::Count(server_->Log(), "reload: account \"alice\" no longer logs in as it did"), ending);
    for (size_t i = 0; i < c.logins.size(); ++i) {
      EXPECT_EQ(OpensAChannel(*clients[i]), !c.logins[i].ends) << c.logins[i].user << " " << c.logins[i].how;
    }
  }
}

// A file whose "users" is not a list leaves the running accounts in force, and says so.
TEST_F(ReloadTest, UsersThatAreNoListKeepTheRunningAccounts) {
  server_->WriteConfig({{"users", {Alice(true, {}), Bob()}}});
  server_->MakeKey("-t ed25519");
  ASSERT_TRUE(server_->Start()) << server_->Log();
  auto before = LogIn("alice", "password");
  Reload({{"users", "alice"}});
  EXPECT_TRUE(server_->WaitForLog("reload: \"users\" is not a list, the running accounts stay")) << server_->Log();
  EXPECT_TRUE(server_->WaitForLog("reload: the configuration file is read again: 2 accounts")) << server_->Log();
  EXPECT_TRUE(OpensAChannel(*before));
  auto after = LogIn("bob", "password");
  EXPECT_TRUE(OpensAChannel(*after));
}

// A max_read_length outside 32768 to 261120, or no whole number, stops the start, and a reload
// to one is refused with the running configuration kept.
TEST_F(ReloadTest, MaxReadLengthOutOfRangeIsRefused) {
  server_->MakeKey("-t ed25519");
  for (const nlohmann::json& bad : {nlohmann::json(32767), nlohmann::json(261121), nlohmann::json("65536")}) {
    server_->WriteConfig({{"max_read_length", bad}});
    EXPECT_FALSE(server_->Start()) << bad;
    EXPECT_TRUE(server_->WaitForLog("监听：SFTP 端口失败，错误：max_read_length must be a whole number from 32768 to 261120"))
        << server_->Log();
    server_ = std::make_unique<ServerProcess>();
    server_->MakeKey("-t ed25519");
  }
  server_->WriteConfig({{"max_read_length", 261120}});
  ASSERT_TRUE(server_->Start()) << server_->Log();
  server_->WriteConfig({{"max_read_length", 1000}});
  ASSERT_EQ(kill(server_->Pid(), SIGHUP), 0);
  EXPECT_TRUE(server_->WaitForLog("reload: the configuration file cannot be used, the running configuration stays: "
                                  "max_read_length must be a whole number from 32768 to 261120"))
      << server_->Log();
  Reload({{"max_read_length", 65536}});
  auto client = LogIn("alice", "password");
  EXPECT_TRUE(OpensAChannel(*client));
}

}  // namespace
}  // namespace corvane::core::sftp
