#include "ssh/send_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace corvane::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = SendPace::Clock;

constexpr uint32_t kWindow = 2 << 20;            // OpenSSH's client
constexpr size_t kFloor = kWindow / 2 + 65536;   // half the window and a little more

// A peer that answers the first write after trip, then takes everything written and gives it
// back in adjustments of step bytes at rate bytes per second; the sender always has more to send.
struct Transfer {
  SendPace pace;
  Clock::time_point now{};
  uint32_t window = kWindow;
  uint64_t ahead = 0;
  size_t mostAhead = 0;

  void Start(Clock::duration trip) {
    ASSERT_GT(pace.Room(window, now), 0u);
    pace.Wrote(100, now);
    window -= 100;
    ahead += 100;
    now += trip;
    pace.Received(now);
  }
  // Sends what the pace allows, then lets the peer give back step bytes.
  void Round(uint32_t step, double rate) {
    size_t room = pace.Room(window, now);
    pace.Wrote(room, now);
    window -= static_cast<uint32_t>(room);
    ahead += room;
    mostAhead = std::max<size_t>(mostAhead, ahead);
    const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(step, ahead));
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back / rate));
    window += back;
    ahead -= back;
  }
};

TEST(SendPace, AClientNearByGetsHalfItsWindowAheadAndNoMore) {
  Transfer t;
  t.Start(300us);
  for (int i = 0; i < 2000; ++i) t.Round(128 << 10, 400e6);
  EXPECT_EQ(t.mostAhead, kFloor);
}

// The lead follows the round trip: twice what the peer takes in one. Over 100 ms at 40 MB/s that is
// the whole window, which a client far away needs to keep the path full.
TEST(SendPace, AClientFarAwayGetsItsWholeWindow) {
  Transfer t;
  t.Start(100ms);
  for (int i = 0; i < 400; ++i) t.Round(128 << 10, 40e6);
  EXPECT_EQ(t.mostAhead, kWindow);
}

// Once the lead is reached nothing goes until the peer adjusts, and what it gives back goes at
// once; a peer that does not adjust at all gets the rest of its window after kPatience, and from
// then on all of it.
TEST(SendPace, WaitsForAnAdjustmentButNotForEver) {
  SendPace pace;
  Clock::time_point now{};
  uint32_t window = kWindow;
  size_t room = pace.Room(window, now);
  ASSERT_EQ(room, kFloor);
  pace.Wrote(room, now);
  window -= static_cast<uint32_t>(room);
  EXPECT_EQ(pace.Room(window, now), 0u);
  ASSERT_TRUE(pace.Deadline().has_value());
  EXPECT_EQ(*pace.Deadline(), now + SendPace::kPatience);

  now += 1ms;
  window += 4096;
  EXPECT_EQ(pace.Room(window, now), 4096u);
  EXPECT_FALSE(pace.Deadline().has_value());
  pace.Wrote(4096, now);
  window -= 4096;

  EXPECT_EQ(pace.Room(window, now), 0u);
  now += SendPace::kPatience - 1ms;
  EXPECT_EQ(pace.Room(window, now), 0u);
  now += 1ms;
  EXPECT_EQ(pace.Room(window, now), window);
  EXPECT_FALSE(pace.Deadline().has_value());
  pace.Wrote(window, now);
  window = 0;
  window += 100;
  EXPECT_EQ(pace.Room(window, now), 100u);
}

TEST(SendPace, NothingReadyMeansNoDeadline) {
  SendPace pace;
  Clock::time_point now{};
  pace.Wrote(pace.Room(kWindow, now), now);
  EXPECT_EQ(pace.Room(kWindow - kFloor, now), 0u);
  ASSERT_TRUE(pace.Deadline().has_value());
  pace.Idle();
  EXPECT_FALSE(pace.Deadline().has_value());
}

}  // namespace
}  // namespace corvane::ssh
