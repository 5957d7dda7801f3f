// The delay relay over real loopback sockets: bytes and the end of stream arrive whole, in order,
// and not before their delay, both ways; a side whose bytes fill the relay's limit is not read
// until the other side takes them.
#include "tools/delay_relay.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/random_bytes.h"
#include "system/file/unique_fd.h"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using system::file::UniqueFd;

// A relay on a thread of its own in front of a listener of the test's, with one connection
// through it: client_ is the near end, server_ the target's end.
class DelayRelayTest : public ::testing::Test {
 protected:
  void Start(std::chrono::microseconds oneWay, size_t heldLimit) {
    int targetPort = 0;
    int relayPort = 0;
    target_.Reset(corvane::testing::ListenOnLoopback(1, targetPort));
    listen_.Reset(corvane::testing::ListenOnLoopback(1, relayPort));
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(target_ && listen_ && stop_);
    DelayRelayOptions options;
    options.targetPort = targetPort;
    options.oneWay = oneWay;
    options.heldLimit = heldLimit;
    relay_ = std::thread([this, options] { relayError_ = RunDelayRelay(listen_.Get(), stop_.Get(), options); });

    client_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(relayPort));
    ASSERT_EQ(connect(client_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server_.Reset(accept(target_.Get(), nullptr, nullptr));
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    if (!relay_.joinable()) return;
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    relay_.join();
    EXPECT_FALSE(relayError_) << relayError_.Message();
  }

  static void SendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
  // Reads until the end of stream, noting when the first byte came.
  static std::string ReadToEnd(int fd, Clock::time_point* first = nullptr) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      if (out.empty() && first != nullptr) *first = Clock::now();
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  UniqueFd target_, listen_, stop_, client_, server_;
  std::thread relay_;
  Error relayError_;
};

TEST_F(DelayRelayTest, BytesAndEndOfStreamArriveWholeAndNotBeforeTheirDelayBothWays) {
  constexpr auto kOneWay = 30ms;
  Start(kOneWay, size_t{64} << 20);
  const std::string up = corvane::testing::RandomBytes(3 << 20, 1);
  const std::string down = corvane::testing::RandomBytes(1 << 20, 2);

  // Each side sends, then ends its half; the other reads to the end.
  Clock::time_point upSent, downSent, upFirst, downFirst;
  std::string upGot;
  std::thread far([&] {
    downSent = Clock::now();
    SendAll(server_.Get(), down);
    shutdown(server_.Get(), SHUT_WR);
    upGot = ReadToEnd(server_.Get(), &upFirst);
  });
  upSent = Clock::now();
  SendAll(client_.Get(), up);
  shutdown(client_.Get(), SHUT_WR);
  const std::string downGot = ReadToEnd(client_.Get(), &downFirst);
  far.join();

  EXPECT_TRUE(upGot == up) << "up: " << upGot.size() << " bytes of " << up.size();
  EXPECT_TRUE(downGot == down) << "down: " << downGot.size() << " bytes of " << down.size();
  EXPECT_GE(upFirst - upSent, kOneWay);
  EXPECT_GE(downFirst - downSent, kOneWay);
}

TEST_F(DelayRelayTest, ASideAtItsLimitIsNotReadUntilTheOtherTakesWhatWasHeld) {
  // 64 KiB held at most, and small buffers at both ends: a relay that kept reading would take
  // all 24 MiB while the far side does not read, where one that stops leaves the sender blocked
  // with at most the kernel buffers in between filled.
  Start(1ms, 64 * 1024);
  const int small = 64 * 1024;
  setsockopt(client_.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(server_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string up = corvane::testing::RandomBytes(24 << 20, 3);
  std::atomic<size_t> sent{0};
  std::thread near([&] {
    for (size_t chunk = 64 * 1024; sent < up.size(); sent += chunk) SendAll(client_.Get(), up.substr(sent, chunk));
    shutdown(client_.Get(), SHUT_WR);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(sent.load(), up.size());
  const std::string got = ReadToEnd(server_.Get());
  near.join();
  EXPECT_TRUE(got == up) << got.size() << " bytes of " << up.size();
}

}  // namespace
}  // namespace corvane::tools
