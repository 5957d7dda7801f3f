// Clients that ask for many replies and then stop reading the connection: whatever window they
// grant, the server holds a bounded amount of memory for each.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/session_budget.h"
#include "server_process.h"
#include "sftp_test_support.h"
#include "ssh/ssh_client.h"

namespace corvane::core::sftp {
namespace {

using namespace corvane::sftp;
using corvane::sftp::testing::Body;
using corvane::sftp::testing::RawSession;
using ssh::testkit::ChannelPtr;
using ssh::testkit::Client;
using testkit::ServerProcess;
using namespace std::chrono_literals;

// The resident memory of a process, in bytes.
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Reads exactly n bytes from the channel; false when it ends first or takes over 10 s.
bool ReadExactly(ssh_channel channel, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got < n && std::chrono::steady_clock::now() < until) {
    int r = ssh_channel_read_timeout(channel, out.data() + got, static_cast<uint32_t>(n - got), 0, 1000);
    if (r < 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

// Reads one reply packet whole.
bool ReadReply(ssh_channel channel, std::string& body) {
  std::string length;
  if (!ReadExactly(channel, length, 4)) return false;
  return ReadExactly(channel, body, GetU32(reinterpret_cast<const uint8_t*>(length.data())));
}

// A logged-in client that opens a file, asks for 4,000 READs of 32 KiB (125 MiB of replies) and
// then reads nothing more, neither replies nor the socket. A huge window lets the server send
// as much as the kernel takes and more.
class StalledClient {
 public:
  StalledClient(int port, bool hugeWindow) : client_(port) {
    if (!client_.Connect() || client_.Password("right") != SSH_AUTH_SUCCESS) return;
    channel_.reset(client_.OpenSubsystem("sftp"));
    if (!channel_) return;
    std::string reply;
    if (!Send(RawSession::Frame(kFxpInit, Body().U32(3))) || !ReadReply(channel_.get(), reply)) return;
    if (!Send(RawSession::Frame(kFxpOpen, Body().U32(1).Str("big").U32(kOpenRead).U32(0)))) return;
    if (!ReadReply(channel_.get(), reply) || reply[0] != static_cast<char>(kFxpHandle)) return;
    const std::string handle = reply.substr(9);
    if (hugeWindow) {
      // libssh grows the window to what a read asks for: asked for nearly 2 GiB, it grants it,
      // and the address space behind the request is never touched.
      constexpr size_t kHuge = (size_t{1} << 31) - 1;
      void* space = mmap(nullptr, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (space == MAP_FAILED) return;
      ssh_channel_read_timeout(channel_.get(), space, kHuge, 0, 10);
      munmap(space, kHuge);
    }
    std::string burst;
    for (uint32_t id = 10; id < 4010; ++id) {
      burst += RawSession::Frame(kFxpRead, Body().U32(id).Str(handle).U64((id % 64) * 32768ull).U32(32768));
    }
    stalled_ = Send(burst);
  }
  bool Stalled() const { return stalled_; }

 private:
  bool Send(const std::string& bytes) {
    return ssh_channel_write(channel_.get(), bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  Client client_;
  ChannelPtr channel_;
  bool stalled_ = false;
};

TEST(StalledClients, HoldAtMostEightMebibytesEachWhateverTheirWindow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory, not the server's, would dominate the resident memory measured";
#endif
  ServerProcess server;
  server.WriteConfig();
  server.MakeKey("-t ed25519");
  std::string content(2 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(server.DataDir() / "big", std::ios::binary) << content;
  ASSERT_TRUE(server.Start()) << server.Log();
  // A first session brings in what any session needs once (libraries, thread stacks' first use).
  { StalledClient warm(server.Port(), false); }
  std::this_thread::sleep_for(1s);
  const size_t before = ResidentBytes(server.Pid());

  constexpr int kClients = 40;
  std::vector<std::unique_ptr<StalledClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<StalledClient>(server.Port(), i % 2 == 1));
    ASSERT_TRUE(clients.back()->Stalled()) << i << "\n" << server.Log();
  }
  // The most it holds while they stay stalled.
  size_t peak = 0;
  for (int i = 0; i < 30; ++i) {
    peak = std::max(peak, ResidentBytes(server.Pid()));
    std::this_thread::sleep_for(100ms);
  }
  const double perSession = static_cast<double>(peak > before ? peak - before : 0) / kClients;
  RecordProperty("resident_bytes_per_stalled_session", std::to_string(static_cast<size_t>(perSession)));
  std::cout << "resident memory per stalled session: " << perSession / (1 << 20) << " MiB\n";
  EXPECT_LT(perSession, static_cast<double>(session_budget::kStalledSession));
  clients.clear();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace corvane::core::sftp
