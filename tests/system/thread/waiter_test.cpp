#include "system/thread/waiter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::system::thread {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own; true when it ends within limit. Otherwise calls rescue until
// it ends (a wait that was not woken is woken then), so that a failing test still ends.
bool EndsWithin(std::chrono::milliseconds limit, const std::function<void()>& fn, const std::function<void()>& rescue) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool inTime = done.load();
  while (!done.load()) {
    rescue();
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  return inTime;
}

TEST(Waiter, AWakeBeforeTheWaitIsNotLost) {
  Waiter w;
  w.Wake();
  EXPECT_TRUE(EndsWithin(5s, [&] { w.Wait(); }, [&] { w.Wake(); }));
}

TEST(Waiter, AWakeEndsAWaitAlreadyAsleep) {
  Waiter w;
  std::atomic<bool> woken{false};
  EXPECT_TRUE(EndsWithin(
      5s,
      [&] {
        std::thread sleeper([&] {
          w.Wait();
          woken.store(true);
        });
        std::this_thread::sleep_for(50ms);  // long enough, most times, to be asleep on the futex
        EXPECT_FALSE(woken.load()) << "the wait ended without a wake";
        w.Wake();
        sleeper.join();
      },
      [&] { w.Wake(); }));
  EXPECT_TRUE(woken.load());
}

// Two wakes before a wait end that wait only; the next one sleeps until the next wake.
TEST(Waiter, WakesDoNotAddUp) {
  Waiter w;
  w.Wake();
  w.Wake();
  ASSERT_TRUE(EndsWithin(5s, [&] { w.Wait(); }, [&] { w.Wake(); }));
  std::atomic<bool> woken{false};
  std::thread sleeper([&] {
    w.Wait();
    woken.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woken.load());
  w.Wake();
  sleeper.join();
  EXPECT_TRUE(woken.load());
}

// Two threads hand a turn back and forth many times, each wake racing the other's wait: if any
// wake were lost, both would sleep for good.
TEST(Waiter, BackAndForthLosesNoWake) {
  constexpr int kRounds = 20000;
  Waiter ping, pong;
  std::atomic<int> pongs{0};
  EXPECT_TRUE(EndsWithin(
      20s,
      [&] {
        std::thread other([&] {
          for (int i = 0; i < kRounds; ++i) {
            ping.Wait();
            pongs.fetch_add(1);
            pong.Wake();
          }
        });
        for (int i = 0; i < kRounds; ++i) {
          ping.Wake();
          pong.Wait();
        }
        other.join();
      },
      [&] {
        ping.Wake();
        pong.Wake();
      }));
  EXPECT_EQ(pongs.load(), kRounds);
}

}  // namespace
}  // namespace corvane::system::thread
