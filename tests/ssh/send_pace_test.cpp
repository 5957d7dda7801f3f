#include "ssh/send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvane::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = SendPace::Clock;

constexpr uint32_t kWindow = 2 << 20;           // OpenSSH's client, and many others
constexpr size_t kHalf = kWindow / 2 + 65536;   // half the window and a little more

// A client that answers the channel's first write after trip, then takes what arrives at rate
// bytes per second, 32 KiB at a time, and adjusts its window once threshold bytes taken are not
// given back yet. The sender has readyAtFirst bytes ready per step for its first 100 steps (a
// client asks for little at first), then always more than it may send.
struct Client {
  uint32_t window = kWindow;
  uint64_t threshold = 96 << 10;
  double rate = 400e6;
  Clock::duration trip = 300us;
  size_t readyAtFirst = 32 << 10;
};

struct Outcome {
  uint64_t mostAhead = 0;      // sent and not given back, at most
  uint64_t mostAheadLate = 0;  // the same over the second half of the run
  bool stalled = false;        // nothing may go and the client will not adjust: only time helps
};

Outcome Transfer(const Client& client, int steps) {
  SendPace pace;
  Clock::time_point now{};
  uint32_t window = client.window;
  uint64_t sent = 0, taken = 0, adjusted = 0;
  Outcome out;
  pace.Wrote(std::min<size_t>(100, pace.Room(window, now, false)), now);
  sent = 100;
  window -= 100;
  now += client.trip;
  pace.Received(now);
  for (int step = 0; step < steps; ++step) {
    size_t room = pace.Room(window, now, false);
    if (step < 100) room = std::min(room, client.readyAtFirst);
    pace.Wrote(room, now);
    window -= static_cast<uint32_t>(room);
    sent += room;
    out.mostAhead = std::max(out.mostAhead, sent - adjusted);
    if (step >= steps / 2) out.mostAheadLate = std::max(out.mostAheadLate, sent - adjusted);
    const uint64_t take = std::min<uint64_t>(32 << 10, sent - taken);
    if (take == 0) {
      out.stalled = true;
      return out;
    }
    taken += take;
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(take / client.rate));
    if (taken - adjusted >= client.threshold) {
      window += static_cast<uint32_t>(taken - adjusted);
      adjusted = taken;
    }
  }
  return out;
}

// OpenSSH's client nearby: once it has shown that it adjusts early, far less than its window
// waits in it; before that, half the window.
TEST(SendPace, AClientNearByThatAdjustsEarlyGetsLittleAhead) {
  const Outcome out = Transfer(Client{}, 20000);
  EXPECT_FALSE(out.stalled);
  EXPECT_LE(out.mostAhead, kHalf);
  EXPECT_LE(out.mostAheadLate, 512u << 10);
}

// Far away the lead follows the round trip: twice what the client takes in one, which over
// 100 ms at 40 MB/s is more than the whole window.
TEST(SendPace, AClientFarAwayGetsItsWholeWindow) {
  const Outcome out = Transfer(Client{.rate = 40e6, .trip = 100ms}, 20000);
  EXPECT_FALSE(out.stalled);
  EXPECT_EQ(out.mostAheadLate, kWindow);
}

// Clients that adjust only once half their window is used (asyncssh), or with a window far larger
// than anything sent (PuTTY's psftp grants 2 GiB), are never kept waiting.
TEST(SendPace, ClientsThatAdjustLateAreNeverKeptWaiting) {
  for (const Client& client : {Client{.threshold = kWindow / 2}, Client{.threshold = kWindow / 2, .readyAtFirst = 1 << 20},
                               Client{.window = 0x7fffffff, .threshold = 0x3fffffff}}) {
    const Outcome out = Transfer(client, 20000);
    EXPECT_FALSE(out.stalled) << client.window << " " << client.threshold;
  }
}

// Once the lead is reached nothing goes until the peer adjusts, and what it gives back goes at
// once; a peer that does not adjust at all gets the rest of its window after kPatience, and from
// then on all of it.
TEST(SendPace, WaitsForAnAdjustmentButNotForEver) {
  SendPace pace;
  Clock::time_point now{};
  uint32_t window = kWindow;
  size_t room = pace.Room(window, now, false);
  ASSERT_EQ(room, kHalf);
  pace.Wrote(room, now);
  window -= static_cast<uint32_t>(room);
  EXPECT_EQ(pace.Room(window, now, false), 0u);
  ASSERT_TRUE(pace.Deadline().has_value());
  EXPECT_EQ(*pace.Deadline(), now + SendPace::kPatience);

  now += 1ms;
  window += 4096;
  EXPECT_EQ(pace.Room(window, now, false), 4096u);
  EXPECT_FALSE(pace.Deadline().has_value());
  pace.Wrote(4096, now);
  window -= 4096;

  EXPECT_EQ(pace.Room(window, now, false), 0u);
  now += SendPace::kPatience - 1ms;
  EXPECT_EQ(pace.Room(window, now, false), 0u);
  now += 1ms;
  EXPECT_EQ(pace.Room(window, now, false), window);
  EXPECT_FALSE(pace.Deadline().has_value());
  pace.Wrote(window, now);
  window = 100;
  EXPECT_EQ(pace.Room(window, now, false), 100u);
}

// An echo: the reader here waits to write, the peer waits to write too. Holding back would
// leave each waiting on the other: while the peer's bytes wait here, the whole window goes, and
// once they are taken the lead holds again.
TEST(SendPace, WhileThePeersBytesWaitHereNothingIsHeldBack) {
  SendPace pace;
  Clock::time_point now{};
  uint32_t window = kWindow;
  pace.Wrote(pace.Room(window, now, false), now);
  window -= static_cast<uint32_t>(kHalf);
  ASSERT_EQ(pace.Room(window, now, false), 0u);
  ASSERT_TRUE(pace.Deadline().has_value());
  EXPECT_EQ(pace.Room(window, now, true), window);
  EXPECT_FALSE(pace.Deadline().has_value());
  pace.Wrote(4096, now);
  window -= 4096;
  EXPECT_EQ(pace.Room(window, now, false), 0u);
}

// A client that widens its window beyond what it took (libssh2 does) has taken no more than was
// sent: the lead still measures from what was sent.
TEST(SendPace, AWindowWidenedBeyondWhatWasSentIsNoLead) {
  SendPace pace;
  Clock::time_point now{};
  pace.Wrote(pace.Room(kWindow, now, false), now);
  const uint32_t left = kWindow - static_cast<uint32_t>(kHalf);
  EXPECT_EQ(pace.Room(left + kHalf + 16384, now, false), (kWindow + 16384) / 2 + 65536);
}

TEST(SendPace, NothingReadyMeansNoDeadline) {
  SendPace pace;
  Clock::time_point now{};
  pace.Wrote(pace.Room(kWindow, now, false), now);
  EXPECT_EQ(pace.Room(kWindow - kHalf, now, false), 0u);
  ASSERT_TRUE(pace.Deadline().has_value());
  pace.Idle();
  EXPECT_FALSE(pace.Deadline().has_value());
}

}  // namespace
}  // namespace corvane::ssh
