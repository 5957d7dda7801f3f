// The real OpenSSH client (sftp -D) against sftp-stdio-server: transfers, listings and the root.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct ClientRun {
  int status;
  std::string output;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Runs `sftp -b` with the batch lines against the tool serving root; the client's output.
ClientRun RunClient(const TempDir& scratch, const std::string& root, const std::string& batch) {
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  const std::string tool = std::string(build ? build : ".") + "/tools/sftp-stdio-server";
  WriteFile(scratch / "batch", batch);
  const std::string command = "cd " + Quoted(scratch.path()) + " && sftp -q -b batch -D " +
                              Quoted(tool + " " + root) + " > client.out 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(scratch / "client.out")};
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = gen();
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

class SftpClient : public ::testing::Test {
 protected:
  TempDir local_;  // the client's working directory
  TempDir remote_;
  const std::string root_ = remote_.path();
};

TEST_F(SftpClient, LargeFileUpAndDown) {
  const std::string data = RandomBytes(64 << 20, 1);
  WriteFile(local_ / "big", data);
  ClientRun run = RunClient(local_, root_, "put big\nget big back\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(ReadFile(remote_ / "big") == data);
  EXPECT_TRUE(ReadFile(local_ / "back") == data);
}

TEST_F(SftpClient, TreeOfSmallFilesUpAndDown) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 4; ++d) {
    std::filesystem::create_directories(local_ / ("tree/d" + std::to_string(d)));
    for (int f = 0; f < 25; ++f) {
      const std::string name = "tree/d" + std::to_string(d) + "/f" + std::to_string(f);
      files[name] = RandomBytes(static_cast<size_t>(f * 397 + d), static_cast<uint32_t>(d * 100 + f));
      WriteFile(local_ / name, files[name]);
    }
  }
  ClientRun run = RunClient(local_, root_, "put -r tree\nget -r tree copy\n");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const auto& [name, content] : files) {
    EXPECT_EQ(ReadFile(remote_ / name), content) << name;
    EXPECT_EQ(ReadFile(local_ / ("copy" + name.substr(4))), content) << name;
  }
}

TEST_F(SftpClient, ListRenameMakeAndRemoveDirectories) {
  WriteFile(remote_ / "hello.txt", "hi");
  ClientRun run = RunClient(local_, root_,
                            "pwd\nmkdir box\nrename hello.txt box/greeting.txt\nls -l box\nmkdir gone\nrmdir gone\nls\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Remote working directory: " + root_), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" 2 "), std::string::npos) << run.output;  // the size column of ls -l
  EXPECT_NE(run.output.find("greeting.txt"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(remote_ / "box/greeting.txt"), "hi");
  EXPECT_FALSE(std::filesystem::exists(remote_ / "hello.txt"));
  EXPECT_FALSE(std::filesystem::exists(remote_ / "gone"));
}

TEST_F(SftpClient, CannotLeaveItsRoot) {
  TempDir outside;
  WriteFile(outside / "secret", "s");
  WriteFile(local_ / "up", "u");
  const std::string root = remote_ / "jail";
  std::filesystem::create_directory(root);

  // cd .. stays at the root: the server answers every path above it with the root itself.
  ClientRun run = RunClient(local_, root, "cd ..\ncd ..\npwd\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Remote working directory: " + root + "\n"), std::string::npos) << run.output;

  // Outside paths get an error and the session goes on; cd / still lands in the root.
  run = RunClient(local_, root, "-ls /etc\n-get /etc/passwd stolen\ncd /etc\npwd\ncd /\nput up inside\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"/etc\" not found"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"/etc/passwd\" not found"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Remote working directory: " + root + "\n"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(root + "/inside"), "u");

  const std::string attempts[] = {
      "get " + (outside / "secret") + " stolen\n",
      "get ../jail/../../" + std::filesystem::path(outside.path()).filename().string() + "/secret stolen\n",
      "put up " + (outside / "planted") + "\n",
      "put up ../planted\n",
      "rename " + (outside / "secret") + " taken\n",
      "mkdir " + (outside / "made") + "\n",
      "rm " + (outside / "secret") + "\n",
      "symlink " + (outside / "secret") + " link\n",
  };
  for (const std::string& attempt : attempts) RunClient(local_, root, attempt);
  EXPECT_FALSE(std::filesystem::exists(local_ / "stolen"));
  EXPECT_FALSE(std::filesystem::exists(outside / "planted"));
  EXPECT_FALSE(std::filesystem::exists(remote_ / "planted"));
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
  EXPECT_FALSE(std::filesystem::exists(root + "/taken"));
  EXPECT_FALSE(std::filesystem::exists(root + "/link"));
  EXPECT_EQ(ReadFile(outside / "secret"), "s");
}

}  // namespace
}  // namespace corvane::sftp
