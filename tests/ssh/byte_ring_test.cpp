/*
 * Checks a bounded byte queue against a running count: bytes go in numbered modulo 256 and must
 * come out in that sequence, while a push beyond the limit is cut short.
 */
#include "ssh/byte_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace corvane::ssh {
namespace {

TEST(ByteRing, KeepsOrderAcrossWrapAndGrowthUpToItsLimit) {
  ByteRing ring(10000);
  std::vector<uint8_t> in(7000);
  std::iota(in.begin(), in.end(), 0);
  std::vector<uint8_t> out;
  size_t next = 0;
  uint8_t expected = 0;
  // Uneven pushes and pops make the contents wrap around and the buffer grow while wrapped.
  for (int round = 0; round < 50; ++round) {
    size_t want = 1000 + (round * 777) % 3000;
    std::vector<uint8_t> chunk(want);
    for (auto& b : chunk) b = static_cast<uint8_t>(next++);
    size_t pushed = ring.Push(chunk);
    // Push may take only part of a chunk; stepping back by the rest makes the next chunk start at
    // the first byte not taken.
    next -= want - pushed;
    EXPECT_LE(ring.Size(), 10000u);
    std::vector<uint8_t> got(500 + (round * 313) % 2500);
    got.resize(ring.Pop(got));
    for (uint8_t b : got) ASSERT_EQ(b, expected++);
  }
  std::vector<uint8_t> rest(ring.Size());
  ring.Pop(rest);
  for (uint8_t b : rest) ASSERT_EQ(b, expected++);
  EXPECT_EQ(static_cast<uint8_t>(next), expected);
}

TEST(ByteRing, TakesOnlyWhatFits) {
  ByteRing ring(100);
  std::vector<uint8_t> data(150, 7);
  EXPECT_EQ(ring.Push(data), 100u);
  EXPECT_EQ(ring.Space(), 0u);
  EXPECT_EQ(ring.Push(data), 0u);
  std::vector<uint8_t> out(30);
  EXPECT_EQ(ring.Pop(out), 30u);
  // The pop left 70 of 100 bytes, so 30 of these 150 fit.
  EXPECT_EQ(ring.Push(data), 30u);
}

}  // namespace
}  // namespace corvane::ssh
