#include "ssh/outbound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "base/session_budget.h"
#include "ssh/stream_pipe.h"

namespace corvane::ssh {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t kChunk = session_budget::kChunk;
constexpr size_t kAnyWindow = std::numeric_limits<uint32_t>::max();

// The byte at position i of the channel's outbound stream, so that what is offered can be
// checked to be the stream's next bytes.
uint8_t At(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

struct Case {
  const char* name;
  std::vector<size_t> packets;  // written by the task, in order
  size_t window;                // the peer's window at the first offer
  size_t took;                  // of the first offer, what libssh took
  size_t offered;               // the first offer's size
  size_t next;                  // the next offer's size, once libssh wrote what it took
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutboundTest : public ::testing::TestWithParam<Case> {
 protected:
  std::shared_ptr<Waker> waker_ = Waker::New().Value();
  StreamPipe pipe_{waker_};
  Outbound outbound_{pipe_.Out()};
  size_t position_ = 0;  // of the next byte to be offered

  void Write(const std::vector<size_t>& packets) {
    size_t end = 0;
    for (size_t size : packets) {
      std::vector<uint8_t> packet(size);
      for (auto& b : packet) b = At(end++);
      ASSERT_FALSE(pipe_.Write(std::move(packet)));
    }
  }
  // Checks that an offer is the stream's next bytes; returns its size.
  size_t Check(std::span<const uint8_t> offer) {
    for (size_t i = 0; i < offer.size(); ++i) {
      if (offer[i] != At(position_ + i)) {
        ADD_FAILURE() << "byte " << position_ + i << " is not the stream's";
        break;
      }
    }
    return offer.size();
  }
};

TEST_P(OutboundTest, OffersTheNextBytesInChunksAndNothingWhileLibsshHoldsSome) {
  const Case& c = GetParam();
  Write(c.packets);
  const size_t offered = Check(outbound_.Offer(c.window));
  EXPECT_EQ(offered, c.offered);
  // As the channel does, libssh is given only what is offered.
  if (offered > 0) outbound_.Took(c.took);
  position_ += c.took;
  EXPECT_EQ(outbound_.Holding(), c.took > 0);
  if (c.took > 0) {
    // libssh has not written them yet: nothing more goes, and the pipe still counts them.
    EXPECT_TRUE(outbound_.Offer(kAnyWindow).empty());
    EXPECT_FALSE(pipe_.Out().AllSent());
  }
  outbound_.Written();
  EXPECT_FALSE(outbound_.Holding());
  size_t total = 0;
  for (size_t size : c.packets) total += size;
  EXPECT_EQ(pipe_.Out().AllSent(), c.took == total);
  EXPECT_EQ(Check(outbound_.Offer(kAnyWindow)), c.next);
  // Whatever stays, offered or not, is counted out of the pipe when dropped.
  outbound_.Drop();
  EXPECT_TRUE(pipe_.Out().AllSent());
  EXPECT_TRUE(outbound_.Offer(kAnyWindow).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundTest,
    ::testing::Values(
        Case{"NothingQueued", {}, kAnyWindow, 0, 0, 0},
        Case{"SmallPacketsGoTogether", {100, 200, 300}, kAnyWindow, 600, 600, 0},
        Case{"StagingFillsOneChunkAcrossPackets", {200 * KiB, 200 * KiB}, kAnyWindow, kChunk, kChunk, 144 * KiB},
        Case{"ALargePacketGoesInWholeChunksThenItsRest", {600 * KiB}, kAnyWindow, 2 * kChunk, 2 * kChunk, 88 * KiB},
        Case{"AStagedChunkThenWholeChunksOfALargePacket", {10 * KiB, 600 * KiB}, kAnyWindow, kChunk, kChunk, kChunk},
        Case{"TheWindowCutsTheOffer", {100 * KiB}, 30 * KiB, 30 * KiB, 30 * KiB, 70 * KiB},
        Case{"AfterTheWindowCutAChunkTheRestOfALargePacketGoesInWholeChunks", {600 * KiB}, 100 * KiB, 100 * KiB, 100 * KiB,
             kChunk},
        Case{"NoWindowOffersNothing", {1000}, 0, 0, 0, 1000},
        Case{"WhatLibsshDidNotTakeIsOfferedAgain", {100 * KiB}, kAnyWindow, 10 * KiB, 100 * KiB, 90 * KiB},
        Case{"OfferedButNotTaken", {5000, 7000}, kAnyWindow, 0, 12000, 12000}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST_F(OutboundTest, DropCountsOutWhatLibsshHoldsWhatIsStagedAndWhatIsStillInThePipe) {
  Write({300 * KiB});
  std::span<const uint8_t> offer = outbound_.Offer(kAnyWindow);
  ASSERT_EQ(offer.size(), kChunk);
  outbound_.Took(1000);
  Write({5000});  // still in the pipe
  outbound_.Drop();
  EXPECT_FALSE(outbound_.Holding());
  EXPECT_TRUE(pipe_.Out().AllSent());
}

}  // namespace
}  // namespace corvane::ssh
