/*
 * Starts threads through Start, first normally and then with a fault set that refuses one purpose,
 * and checks that the refusal comes back as an error value while another purpose still runs.
 */
#include "system/thread/thread.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane::system::thread {
namespace {

TEST(ThreadStart, RunsTheFunctionOrFailsAsAValueWhereTheFaultPicks) {
  int ran = 0;
  Result<std::thread> started = Start("worker", [&] { ++ran; });
  ASSERT_TRUE(started.Ok()) << started.Error().Message();
  started.Value().join();
  EXPECT_EQ(ran, 1);

  SetStartFault([](std::string_view purpose) { return purpose == "worker"; });
  Result<std::thread> refused = Start("worker", [&] { ++ran; });
  Result<std::thread> other = Start("other", [&] { ++ran; });
  // Cleared before the assertions, which may leave the test early with the fault still set.
  SetStartFault({});
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Error().Code(), EAGAIN);
  EXPECT_NE(refused.Error().Message().find("cannot start a thread (worker)"), std::string::npos);
  ASSERT_TRUE(other.Ok());
  other.Value().join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace corvane::system::thread
