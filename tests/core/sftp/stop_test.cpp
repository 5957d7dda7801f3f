// Stops of the front end as a process (SIGTERM, as the service manager sends it), with and
// without "shutdown_grace_time", against the OpenSSH client.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <cstdio>
#include <thread>

#include "core/sftp/server_process.h"
#include "ssh/ssh_client.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ServerProcess;

constexpr uintmax_t kBig = 200u << 20;

// The grace that transfers in progress get: under a sanitizer the server moves them many times
// more slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kGrace = 300;
#else
constexpr int kGrace = 30;
#endif

// size bytes that differ from block to block, so that a misplaced block shows.
void WriteFileOf(const fs::path& path, uintmax_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint32_t> block(1 << 14);
  for (uintmax_t written = 0; written < size; written += block.size() * 4) {
    for (uint32_t& word : block) word = seed = seed * 1664525u + 1013904223u;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uintmax_t>(block.size() * 4, size - written)));
  }
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x.read(p.data(), static_cast<std::streamsize>(p.size())), y.read(q.data(), static_cast<std::streamsize>(q.size())),
         x.gcount() > 0) {
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return true;
}

uintmax_t SizeOf(const fs::path& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Waits (at most 60 s) until each file has at least bytes.
bool Grown(const std::vector<fs::path>& files, uintmax_t bytes) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return SizeOf(f) >= bytes; })) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.MakeKey("-t ed25519");
    fs::create_directories(server_.DataDir());
  }

  // An upload of a big file at rate (kbit/s), in the background: sftp's exit status.
  std::future<int> Upload(int kbit) {
    WriteFileOf(Local("up.bin"), kBig, 1);
    return std::async(std::launch::async, [this, kbit] {
      return testkit::SftpAtRate(server_.Port(), "alice", "right", "put " + Local("up.bin").string() + " up.bin\n",
                                 kbit);
    });
  }
  std::future<int> Download(int kbit) {
    WriteFileOf(server_.DataDir() / "down.bin", kBig, 2);
    return std::async(std::launch::async, [this, kbit] {
      return testkit::SftpAtRate(server_.Port(), "alice", "right",
                                 "get down.bin " + Local("down.bin").string() + "\n", kbit);
    });
  }
  // Whether the process ends within patience, with status 0.
  bool EndsWithin(std::chrono::seconds patience) {
    auto start = std::chrono::steady_clock::now();
    int status = server_.WaitExit();
    return status == 0 && std::chrono::steady_clock::now() - start <= patience;
  }

  fs::path Local(const char* name) const { return fs::path(local_.path()) / name; }

  ServerProcess server_;
  ssh::testkit::TempDir local_;
};

// Transfers in progress when SIGTERM comes run to their end, byte for byte; the listener is
// closed at once; the process ends when they do, having joined every thread and closed every
// descriptor it opened to serve.
TEST_F(StopTest, WithGraceTransfersInProgressFinishAndNothingIsLeft) {
  server_.WriteConfig({{"shutdown_grace_time", kGrace}});
  ASSERT_TRUE(server_.Start()) << server_.Log();
  // What the serving process holds once a first connection has come and gone (a sanitizer's
  // runtime adds its threads until then): the main and the serving thread, the listener.
  ASSERT_EQ(testkit::Sftp(server_.Port(), "alice", "right", "ls\n"), 0) << server_.Log();
  const size_t threadsServing = server_.SettledThreads(), descriptorsServing = server_.SettledDescriptors();
  // About 5 s for each transfer: SIGTERM comes in the middle.
  auto upload = Upload(320000);
  auto download = Download(320000);
  ASSERT_TRUE(Grown({server_.DataDir() / "up.bin", Local("down.bin")}, 16u << 20)) << server_.Log();
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_LT(SizeOf(server_.DataDir() / "up.bin"), kBig) << "the upload had ended before the stop";
  EXPECT_LT(SizeOf(Local("down.bin")), kBig) << "the download had ended before the stop";
  EXPECT_TRUE(server_.WaitForLog("stop: 2 connections may go on for up to " + std::to_string(kGrace) + " seconds"))
      << server_.Log();

  std::string output;
  EXPECT_NE(testkit::Sftp(server_.Port(), "alice", "right", "ls\n", &output), 0) << "a new connection is served";

  EXPECT_EQ(upload.get(), 0);
  EXPECT_EQ(download.get(), 0);
  EXPECT_TRUE(SameBytes(Local("up.bin"), server_.DataDir() / "up.bin"));
  EXPECT_TRUE(SameBytes(server_.DataDir() / "down.bin", Local("down.bin")));
  ASSERT_TRUE(EndsWithin(10s)) << server_.Log();

  const std::string log = server_.Log();
  // The first client and both transferring ones ended their connections themselves (OpenSSH's
  // sftp says goodbye with a disconnect).
  EXPECT_EQ(ServerProcess::Count(log, "已关闭：SFTP 服务，错误：Received SSH_MSG_DISCONNECT: 11:disconnected by user"), 3)
      << log;
  EXPECT_EQ(log.find("connections end"), std::string::npos) << log;
  const size_t at = log.find("corvane-serve: ");
  size_t threadsAfter = 0, descriptorsAfter = 0;
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "corvane-serve: %zu threads, %zu descriptors after the stop", &threadsAfter,
                        &descriptorsAfter),
            2)
      << log;
  // Every connection's thread joined and the serving thread too; every descriptor closed, the
  // listener's too.
  EXPECT_EQ(threadsAfter, threadsServing - 1) << log;
  EXPECT_EQ(descriptorsAfter, descriptorsServing - 1) << log;
}

// Without the setting a stop is what it always was: the process ends at once, and the
// transfer with it.
TEST_F(StopTest, WithoutGraceTheProcessEndsAtOnce) {
  server_.WriteConfig();
  ASSERT_TRUE(server_.Start()) << server_.Log();
  auto upload = Upload(80000);
  ASSERT_TRUE(Grown({server_.DataDir() / "up.bin"}, 4u << 20)) << server_.Log();
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_TRUE(EndsWithin(3s)) << server_.Log();
  EXPECT_NE(upload.get(), 0);
  EXPECT_LT(SizeOf(server_.DataDir() / "up.bin"), kBig);
  EXPECT_EQ(server_.Log().find("stop:"), std::string::npos) << server_.Log();
}

// With atomic uploads, a stop ends the upload in progress as a killed client would: neither its
// final name nor its hidden file is left.
TEST_F(StopTest, AStopRemovesTheHiddenFileOfAnUploadInProgress) {
  server_.WriteConfig({{"atomic_uploads", true}});
  ASSERT_TRUE(server_.Start()) << server_.Log();
  auto upload = Upload(80000);
  auto hidden = [this] {
    for (const auto& e : fs::directory_iterator(server_.DataDir())) {
      if (e.path().filename().string().find(".corvane-upload.") != std::string::npos) return e.path();
    }
    return fs::path();
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (SizeOf(hidden()) < (4u << 20) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GE(SizeOf(hidden()), 4u << 20) << server_.Log();
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_TRUE(EndsWithin(3s)) << server_.Log();
  EXPECT_NE(upload.get(), 0);
  EXPECT_TRUE(fs::is_empty(server_.DataDir())) << hidden() << server_.Log();
}

// A second SIGTERM ends the grace: the connections left end, and so does the process.
TEST_F(StopTest, ASecondStopEndsTheGraceAtOnce) {
  server_.WriteConfig({{"shutdown_grace_time", 600}});
  ASSERT_TRUE(server_.Start()) << server_.Log();
  auto upload = Upload(80000);
  ASSERT_TRUE(Grown({server_.DataDir() / "up.bin"}, 4u << 20)) << server_.Log();
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  ASSERT_TRUE(server_.WaitForLog("stop: 1 connections may go on for up to 600 seconds")) << server_.Log();
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_TRUE(EndsWithin(5s)) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("stop: the stop was asked for again, 1 connections end")) << server_.Log();
  EXPECT_NE(upload.get(), 0);
}

// During the grace a connection that is open gets no new channel, and the process ends as soon
// as its client leaves.
TEST_F(StopTest, DuringTheGraceANewChannelIsRefused) {
  server_.WriteConfig({{"shutdown_grace_time", 30}});
  ASSERT_TRUE(server_.Start()) << server_.Log();
  auto client = std::make_unique<ssh::testkit::Client>(server_.Port(), "alice");
  ASSERT_TRUE(client->Connect()) << client->Error();
  ASSERT_EQ(client->Password("right"), SSH_AUTH_SUCCESS);
  auto opensAChannel = [&client] {
    ssh_channel channel = ssh_channel_new(client->Session());
    const bool opened = channel != nullptr && ssh_channel_open_session(channel) == SSH_OK;
    if (channel != nullptr) ssh_channel_free(channel);
    return opened;
  };
  ASSERT_TRUE(opensAChannel()) << "before the stop";
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  ASSERT_TRUE(server_.WaitForLog("stop: 1 connections may go on")) << server_.Log();
  EXPECT_FALSE(opensAChannel()) << "during the grace";
  client.reset();
  EXPECT_TRUE(EndsWithin(5s)) << server_.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
