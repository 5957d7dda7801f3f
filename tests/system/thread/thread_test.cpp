#include "system/thread/thread.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane::system::thread {
namespace {

TEST(ThreadStart, RunsTheFunctionOrFailsAsAValueWhereTheFaultPicks) {
  int ran = 0;
  Result<std::thread> started = Start("worker", [&] { ++ran; });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  started.value().join();
  EXPECT_EQ(ran, 1);

  SetStartFault([](std::string_view purpose) { return purpose == "worker"; });
  Result<std::thread> refused = Start("worker", [&] { ++ran; });
  Result<std::thread> other = Start("other", [&] { ++ran; });
  SetStartFault({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), EAGAIN);
  EXPECT_NE(refused.error().Message().find("cannot start a thread (worker)"), std::string::npos);
  ASSERT_TRUE(other.ok());
  other.value().join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace corvane::system::thread
