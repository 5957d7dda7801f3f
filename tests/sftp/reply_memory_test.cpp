// What a session holds in replies while its client reads none: bounded, however many requests
// the client sends. Measured as the process's resident memory, so that it holds for any way
// the server keeps its replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The most resident memory seen above base over a while, sampled often.
size_t PeakGrowth(size_t base) {
  size_t peak = 0;
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, ResidentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return peak > base ? peak - base : 0;
}

// 4000 READs of 32 KiB ask for 125 MiB of replies; a session that queued them all would grow
// by that much. What it may hold is a few MiB: the replies of the requests in progress and
// those written but not yet taken by the stream. The bound leaves room for the sanitizers'
// own bookkeeping.
constexpr uint32_t kReads = 4000;
constexpr size_t kBound = 32 << 20;

TEST(SftpReplyMemory, AClientThatReadsNoRepliesStopsTheServerReadingRequests) {
  TempDir dir;
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 + i / 32768);
  WriteFile(dir / "big", content);
  RawSession s;
  Reply big = s.Call(kFxpOpen, Body().U32(1).Str(dir / "big").U32(kOpenRead).U32(0));
  ASSERT_EQ(big.type, kFxpHandle);

  std::string burst;
  for (uint32_t id = 1; id <= kReads; ++id) {
    burst += RawSession::Frame(kFxpRead, Body().U32(id).Str(big.Handle()).U64((id % 32) * 32768ull).U32(32768));
  }
  const size_t base = ResidentBytes();
  // Blocks once the server reads no further requests, until the replies below are taken.
  std::thread client([&] { s.SendRaw(burst); });
  EXPECT_LT(PeakGrowth(base), kBound);

  for (uint32_t id = 1; id <= kReads; ++id) {
    std::optional<Reply> r = s.Receive();
    ASSERT_TRUE(r.has_value()) << id;
    ASSERT_EQ(r->Id(), id);
    ASSERT_EQ(r->type, kFxpData) << id;
    ASSERT_TRUE(r->Data() == content.substr((id % 32) * 32768, 32768)) << id;
  }
  client.join();
}

}  // namespace
}  // namespace corvane::sftp
