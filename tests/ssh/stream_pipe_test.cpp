#include "ssh/stream_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace corvane::ssh {
namespace {

bool Woken(Waker& waker) {
  pollfd p{waker.Fd(), POLLIN, 0};
  bool ready = poll(&p, 1, 0) == 1;
  waker.Drain();
  return ready;
}

class StreamPipeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waker> waker_ = Waker::New().Value();
  StreamPipe pipe_{waker_};
};

TEST_F(StreamPipeTest, ReadsFedBytesThenZeroAfterTheEnd) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  EXPECT_EQ(pipe_.In().Feed(data), 5u);
  pipe_.In().End();
  std::vector<uint8_t> out(3);
  EXPECT_EQ(pipe_.Read(out).Value(), 3u);
  EXPECT_EQ(pipe_.Read(out).Value(), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(pipe_.Read(out).Value(), 0u);
}

TEST_F(StreamPipeTest, FullRingWakesTheConnectionOnceTheReaderMakesRoom) {
  std::vector<uint8_t> big(StreamPipe::kInboundLimit + 100, 9);
  EXPECT_EQ(pipe_.In().Feed(big), StreamPipe::kInboundLimit);
  EXPECT_FALSE(Woken(*waker_));
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(pipe_.Read(out).Value(), 1000u);
  EXPECT_TRUE(Woken(*waker_));
  EXPECT_EQ(pipe_.Read(out).Value(), 1000u);
  EXPECT_FALSE(Woken(*waker_));
}

// A reader that needs a whole message is woken once it is there, not per published piece; the
// end of data, or a ring too small for what it asks, release it with what there is.
TEST_F(StreamPipeTest, ReadAtLeastWaitsForWhatItNeedsOrWhatCanCome) {
  std::vector<uint8_t> out(1000);
  Result<size_t> got = size_t{0};
  std::thread reader([&] { got = pipe_.ReadAtLeast(out, out.size()); });
  std::vector<uint8_t> piece(100);
  for (int i = 0; i < 10; ++i) {
    piece.assign(100, static_cast<uint8_t>(i));
    EXPECT_EQ(pipe_.In().Feed(piece), 100u);
    pipe_.In().Publish();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Value(), 1000u);
  EXPECT_EQ(out[999], 9);

  std::thread ended([&] { got = pipe_.ReadAtLeast(out, out.size()); });
  EXPECT_EQ(pipe_.In().Feed(piece), 100u);
  pipe_.In().Publish();
  pipe_.In().End();
  ended.join();
  EXPECT_EQ(got.Value(), 100u);

  StreamPipe full(waker_);
  std::vector<uint8_t> big(StreamPipe::kInboundLimit + 100, 7), whole(big.size());
  std::thread capped([&] { got = full.ReadAtLeast(whole, whole.size()); });
  EXPECT_EQ(full.In().Feed(big), StreamPipe::kInboundLimit);
  full.In().Publish();
  capped.join();
  EXPECT_EQ(got.Value(), StreamPipe::kInboundLimit);
}

TEST_F(StreamPipeTest, WritesWakeOncePerBatchAndWaitWhenTooMuchIsQueued) {
  EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(10, 1)));
  EXPECT_TRUE(Woken(*waker_));
  EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(10, 2)));
  EXPECT_FALSE(Woken(*waker_));
  std::deque<std::vector<uint8_t>> taken;
  pipe_.Out().Take(taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1][0], 2);
  EXPECT_FALSE(pipe_.Out().AllSent());
  pipe_.Out().Sent(20);
  EXPECT_TRUE(pipe_.Out().AllSent());

  // A write beyond the limit waits until the connection reports bytes sent.
  EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(StreamPipe::kOutboundLimit, 3)));
  std::atomic<bool> written = false;
  std::thread writer([&] {
    EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(10, 4)));
    written = true;
  });
  while (!Woken(*waker_)) std::this_thread::yield();  // the first write's wake-up
  taken.clear();
  pipe_.Out().Take(taken);
  EXPECT_FALSE(written.load());
  pipe_.Out().Sent(StreamPipe::kOutboundLimit);
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST_F(StreamPipeTest, FailureReleasesWaitingReaderAndWriter) {
  EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(StreamPipe::kOutboundLimit, 3)));
  Error readErr, writeErr;
  std::thread reader([&] {
    std::vector<uint8_t> out(10);
    readErr = pipe_.Read(out).Error();
  });
  std::thread writer([&] { writeErr = pipe_.Write(std::vector<uint8_t>(10, 4)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe_.Fail(Error("gone"));
  reader.join();
  writer.join();
  EXPECT_EQ(readErr.Message(), "gone");
  EXPECT_EQ(writeErr.Message(), "gone");
}

TEST_F(StreamPipeTest, CloseFailsLaterReadsAndWritesButKeepsWhatWasQueued) {
  EXPECT_FALSE(pipe_.Write(std::vector<uint8_t>(5, 1)));
  EXPECT_FALSE(pipe_.Close());
  std::vector<uint8_t> out(4);
  EXPECT_FALSE(pipe_.Read(out).Ok());
  EXPECT_TRUE(pipe_.Write(std::vector<uint8_t>(5, 1)));
  std::deque<std::vector<uint8_t>> taken;
  pipe_.Out().Take(taken);
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
}  // namespace corvane::ssh
