// Accounts with permissions, driven by real clients against a real server process: a drop box,
// a read-only account and an upload folder, through OpenSSH's sftp and rclone.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "formatter/util/value.h"
#include "core/sftp/server_process.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using testkit::ServerProcess;
using testkit::Sftp;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// One server with three accounts, each in a root of its own holding "old" (and "/incoming").
class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"drop", "reader", "partner"}) {
      fs::create_directories(Root(name) / "incoming");
      Put(Root(name) / "old", "old bytes");
    }
    fs::create_symlink("..", Root("partner") / "incoming" / "up");
    Put(server_.Dir() / "local", "local bytes");
    auto account = [&](const char* name, const nlohmann::json& permissions) {
      return nlohmann::json{{"name", name},
                            {"pass", formatter::util::Md5("pw")},
                            {"root", Root(name).string()},
                            {"enabled", true},
                            {"permissions", permissions}};
    };
    nlohmann::json users = nlohmann::json::array();
    users.push_back(account("drop", nlohmann::json::parse(R"({"/": ["list", "upload"]})")));
    users.push_back(account("reader", nlohmann::json::parse(R"({"/": ["list", "download"]})")));
    users.push_back(account("partner", nlohmann::json::parse(
                                           R"({"/": ["list", "download"], "/incoming": ["list", "upload", "mkdir"]})")));
    server_.WriteConfig({{"users", users}, {"transfer_log", true}});
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  fs::path Root(const std::string& name) const { return server_.Dir() / ("root-" + name); }

  // The batch run by OpenSSH's sftp from the server's folder (so that "local" is a local file).
  int Run(const std::string& account, const std::string& batch, std::string* out) {
    return Sftp(server_.Port(), account, "pw", "lcd " + server_.Dir().string() + "\n" + batch, out);
  }

  ServerProcess server_;
};

TEST_F(PermissionsTest, ADropBoxTakesUploadsAndRefusesEverythingElseWhileTheSessionGoesOn) {
  std::string out;
  Run("drop",
      "put local new\n"
      "-get old fetched\n"
      "-rm old\n"
      "-rename old renamed\n"
      "-mkdir made\n"
      "ls\n",
      &out);
  EXPECT_EQ(Slurp(Root("drop") / "new"), "local bytes") << out;
  EXPECT_EQ(testkit::ServerProcess::Count(out, "Permission denied"), 4) << out;
  EXPECT_FALSE(fs::exists(server_.Dir() / "fetched"));
  EXPECT_EQ(Slurp(Root("drop") / "old"), "old bytes");
  EXPECT_FALSE(fs::exists(Root("drop") / "renamed"));
  EXPECT_FALSE(fs::exists(Root("drop") / "made"));
  EXPECT_NE(out.find("new"), std::string::npos) << "the listing after the refusals: " << out;
  // The transfer log names each refusal, the refused download included.
  ASSERT_TRUE(server_.WaitForLog("op=mkdir")) << server_.Log();
  const std::string log = server_.Log();
  EXPECT_EQ(ServerProcess::Count(log, "result=\"permission denied\""), 4) << log;
  EXPECT_NE(log.find("transfer op=download user=\"drop\""), std::string::npos) << log;
}

TEST_F(PermissionsTest, AReadOnlyAccountDownloadsAndCannotUpload) {
  std::string out;
  EXPECT_EQ(Run("reader", "get old fetched\n", &out), 0) << out;
  EXPECT_EQ(Slurp(server_.Dir() / "fetched"), "old bytes");
  EXPECT_NE(Run("reader", "put local new\n", &out), 0);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Root("reader") / "new"));
  EXPECT_NE(Run("reader", "put local old\n", &out), 0);
  EXPECT_EQ(Slurp(Root("reader") / "old"), "old bytes");
}

// Uploads go to /incoming only; a link or ".." from there to the root takes the root's rights.
TEST_F(PermissionsTest, UploadsGoToTheUploadFolderOnlyWhateverThePathSays) {
  std::string out;
  EXPECT_EQ(Run("partner", "put local incoming/a\nmkdir incoming/sub\nput local incoming/sub/b\n", &out), 0) << out;
  EXPECT_EQ(Slurp(Root("partner") / "incoming" / "a"), "local bytes");
  EXPECT_EQ(Slurp(Root("partner") / "incoming" / "sub" / "b"), "local bytes");
  for (const char* target : {"top", "incoming/up/top", "incoming/../top", "incoming/up/incoming/../top"}) {
    EXPECT_NE(Run("partner", std::string("put local ") + target + "\n", &out), 0) << target;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << target << ": " << out;
  }
  EXPECT_FALSE(fs::exists(Root("partner") / "top"));
  EXPECT_NE(Run("partner", "mkdir incoming/up/made\n", &out), 0);
  EXPECT_FALSE(fs::exists(Root("partner") / "made"));
}

// rclone copies into a drop box with list and upload alone once it does not set times after an
// upload (--sftp-set-modtime=false): the times are a change of attributes, which a drop box
// does not allow. A sync to a read-only account fails, and changes nothing.
TEST_F(PermissionsTest, RcloneCopiesIntoADropBoxAndASyncToAReadOnlyAccountFailsCleanly) {
  if (std::system("command -v rclone >/dev/null") != 0) GTEST_SKIP() << "rclone is not installed (Debian package rclone)";
  const fs::path src = server_.Dir() / "src";
  fs::create_directories(src);
  for (int i = 0; i < 5; ++i) Put(src / ("f" + std::to_string(i)), std::string(1000 * (i + 1), char('a' + i)));
  auto rclone = [&](const std::string& account, const std::string& args) {
    const std::string env = "RCLONE_CONFIG=" + (server_.Dir() / "rclone.conf").string() +
                            " RCLONE_CONFIG_CORV_TYPE=sftp RCLONE_CONFIG_CORV_HOST=127.0.0.1" +
                            " RCLONE_CONFIG_CORV_PORT=" + std::to_string(server_.Port()) + " RCLONE_CONFIG_CORV_USER=" +
                            account + " RCLONE_CONFIG_CORV_PASS=$(rclone obscure pw)";
    return std::system((env + " rclone -q --retries 1 --low-level-retries 1 " + args + " >" +
                        (server_.Dir() / "rclone.out").string() + " 2>&1")
                           .c_str());
  };
  EXPECT_EQ(rclone("drop", "copy --sftp-set-modtime=false " + src.string() + " corv:"), 0)
      << Slurp(server_.Dir() / "rclone.out");
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_TRUE(Slurp(Root("drop") / name) == Slurp(src / name)) << name;
  }

  EXPECT_NE(rclone("reader", "sync " + src.string() + " corv:"), 0);
  EXPECT_NE(Slurp(server_.Dir() / "rclone.out").find("permission denied"), std::string::npos)
      << Slurp(server_.Dir() / "rclone.out");
  EXPECT_EQ(Slurp(Root("reader") / "old"), "old bytes");
  EXPECT_FALSE(fs::exists(Root("reader") / "f0"));
}

}  // namespace
}  // namespace corvane::core::sftp
