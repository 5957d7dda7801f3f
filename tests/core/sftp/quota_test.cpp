// An account with a quota, driven by OpenSSH's sftp against a real server process.
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/sftp/server_process.h"
#include "formatter/util/value.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using testkit::ServerProcess;
using testkit::Sftp;

class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server_.DataDir());
    for (int i = 0; i < 4; ++i) std::ofstream(server_.Dir() / ("f" + std::to_string(i))) << std::string(300'000, char('a' + i));
    nlohmann::json alice = {{"name", "alice"},        {"pass", formatter::util::Md5("right")},
                            {"root", server_.DataDir().string()}, {"enabled", true},
                            {"quota_bytes", 1'000'000},   {"quota_files", 10}};
    server_.WriteConfig({{"users", nlohmann::json::array({alice})}});
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  int Run(const std::string& batch, std::string* out) {
    return Sftp(server_.Port(), "alice", "right", "lcd " + server_.Dir().string() + "\n" + batch, out);
  }

  ServerProcess server_;
};

// Three files of 300 kB fit in 1 MB; the fourth fails with the quota's text and leaves the bytes
// before the write that would have passed it; removing a file makes room again.
TEST_F(QuotaTest, UploadsUpToTheQuotaSucceedAndTheOneThatPassesItFails) {
  std::string out;
  EXPECT_EQ(Run("put f0\nput f1\nput f2\n", &out), 0) << out;
  EXPECT_NE(Run("put f3\n", &out), 0);
  EXPECT_NE(out.find("Failure"), std::string::npos) << out;
  const auto partial = fs::file_size(server_.DataDir() / "f3");
  EXPECT_LE(partial, 100'000u);
  EXPECT_EQ(partial % 32768, 0u) << "whole writes only";
  std::ifstream in(server_.DataDir() / "f3");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(partial, 'd'));
  EXPECT_EQ(Run("rm f0\nput f3\n", &out), 0) << out;
  EXPECT_EQ(fs::file_size(server_.DataDir() / "f3"), 300'000u);
}

// df in sftp shows the account's quota as the size and its files as used.
TEST_F(QuotaTest, DfShowsTheQuota) {
  std::string out;
  ASSERT_EQ(Run("put f0\ndf\ndf -i\n", &out), 0) << out;
  // "Size Used Avail (root) %Capacity" in KiB, each figure whole blocks of the file system's
  // fragment size, rounded up: 1,000,000 bytes and 300,000 bytes.
  struct statvfs fs {};
  ASSERT_EQ(statvfs(server_.DataDir().c_str(), &fs), 0);
  auto kib = [&](uint64_t bytes) { return std::to_string((bytes + fs.f_frsize - 1) / fs.f_frsize * fs.f_frsize / 1024); };
  EXPECT_NE(out.find(" " + kib(1'000'000) + " "), std::string::npos) << out;
  EXPECT_NE(out.find(" " + kib(300'000) + " "), std::string::npos) << out;
  // Inodes: 10 in all, 1 used, 9 free.
  EXPECT_NE(out.find(" 10 "), std::string::npos) << out;
  EXPECT_NE(out.find(" 9 "), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::core::sftp
