// The real OpenSSH client (sftp -D) against sftp-stdio-server: transfers, listings and the root.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "sftp_test_support.h"
#include "support/random_bytes.h"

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

// Runs `sftp -b` with the batch lines against the tool serving root (after the tool's options,
// and under the wrapper command when given); the client's output.
ClientRun RunClient(const TempDir& scratch, const std::string& root, const std::string& batch,
                    const std::string& options = "", const std::string& wrapper = "") {
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  const std::string tool = std::string(build ? build : ".") + "/tools/sftp-stdio-server";
  WriteFile(scratch / "batch", batch);
  const std::string command = "cd " + Quoted(scratch.path()) + " && sftp -q -b batch -D " +
                              Quoted(wrapper + tool + " " + options + " " + root) + " > client.out 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(scratch / "client.out")};
}

using corvane::testing::RandomBytes;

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

namespace corvane::sftp {
namespace {

// The server's system calls of a run, by strace; empty when strace is missing.
std::string Traced(const TempDir& scratch) { return ReadFile(scratch / "trace"); }
bool HaveStrace() { return std::system("strace -V > /dev/null 2>&1") == 0; }
// LeakSanitizer cannot work under ptrace: in an ASan build it would end the traced server with
// an error of its own.
std::string StraceWrapper(const TempDir& scratch) {
  return "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=preadv2,pwrite64,fsync,copy_file_range -o " +
         (scratch / "trace") + " ";
}

// The sizes that the calls named call moved, from each line of the trace: iov_len for preadv2,
// the third argument for pwrite64.
std::vector<size_t> Sizes(const std::string& trace, const std::string& call) {
  std::vector<size_t> sizes;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(call + "(");
    if (at == std::string::npos) continue;
    if (call == "preadv2") {
      const size_t len = line.find("iov_len=", at);
      if (len != std::string::npos) sizes.push_back(std::stoul(line.substr(len + 8)));
    } else {
      const size_t first = line.find(", ", at), second = line.find(", ", first + 2);
      if (second != std::string::npos) sizes.push_back(std::stoul(line.substr(second + 2)));
    }
  }
  return sizes;
}

// df, cp (copy-data), ln (hardlink), cd ~ (REALPATH of "~": the 9.2 client does not expand
// it), put -f (fsync), each followed by ls.
TEST_F(SftpClient, OpenSshExtensions) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string data = RandomBytes(6 << 20, 3);
  WriteFile(local_ / "big", data);
  ClientRun run = RunClient(local_, root_,
                            "put -f big\nls -l\ndf\ndf -h\ncp big copy\nls -l\nln big hard\nls -l\n",
                            "--account alice", StraceWrapper(local_));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(ReadFile(remote_ / "copy") == data);
  struct stat st {};
  ASSERT_EQ(stat((remote_ / "hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  struct statvfs fs {};
  ASSERT_EQ(statvfs(root_.c_str(), &fs), 0);
  // df: the size in KiB as the file system tells it, and the %Capacity column of df -h.
  EXPECT_NE(run.output.find(" " + std::to_string(fs.f_blocks * fs.f_frsize / 1024) + " "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("%Capacity"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("copy"), std::string::npos) << run.output;
  // ls -l after ln lists the second name. The client builds its long names from the attributes
  // and the owners' names (users-groups-by-id), so it shows the owner's name and no link count.
  const passwd* owner = getpwuid(st.st_uid);
  ASSERT_NE(owner, nullptr);
  EXPECT_NE(run.output.find(" " + std::string(owner->pw_name) + " "), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with(" hard\n")) << run.output;
  const std::string trace = Traced(local_);
  EXPECT_NE(trace.find("fsync("), std::string::npos) << "put -f called no fsync";
  EXPECT_NE(trace.find("copy_file_range("), std::string::npos) << "cp copied by hand";
}

// limits@openssh.com: OpenSSH's client writes as much as the server announces and reads as
// much as it announces, the default 32 KiB or max_read_length.
TEST_F(SftpClient, TransferSizesFollowTheAnnouncedLimits) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string data = RandomBytes(4 << 20, 4);
  WriteFile(local_ / "big", data);
  for (size_t readLength : {32768u, 131072u}) {
    const std::string options = readLength == 32768 ? "" : "--max-read-length " + std::to_string(readLength);
    ClientRun run = RunClient(local_, root_, "put big\nget big back\n", options, StraceWrapper(local_));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(ReadFile(local_ / "back") == data);
    const std::string trace = Traced(local_);
    const std::vector<size_t> writes = Sizes(trace, "pwrite64"), reads = Sizes(trace, "preadv2");
    ASSERT_FALSE(writes.empty());
    ASSERT_FALSE(reads.empty());
    EXPECT_GT(*std::max_element(writes.begin(), writes.end()), 32768u) << readLength;
    EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), readLength);
    // Every read but the last of the file asks for the whole length.
    EXPECT_GE(std::count(reads.begin(), reads.end(), readLength), static_cast<long>(data.size() / readLength))
        << readLength;
  }
}

}  // namespace
}  // namespace corvane::sftp
