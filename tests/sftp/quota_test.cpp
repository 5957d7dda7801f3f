// An account's quota over a real session: what passes it is refused whole, what frees room gives
// it back, statvfs shows it, and the usage kept stays what a walk of the root finds.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/quota.h"
#include "sftp/server.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

constexpr uint32_t kId = 7;
// Makes the file when it is missing and empties it when it exists, so on an existing file it frees
// bytes and takes no new entry.
constexpr uint32_t kCreate = kOpenWrite | kOpenCreat | kOpenTrunc;

// Sends size bytes of filler at offset. The reply is returned unchecked, because some callers
// expect a refusal and the random test ignores the outcome.
Reply Write(RawSession& s, const std::string& handle, uint64_t offset, size_t size) {
  return s.Call(kFxpWrite, Body().U32(kId).Str(handle).U64(offset).Str(std::string(size, 'q')));
}

// Counts the root afresh from disk, as a yardstick independent of the running figures a Quota
// keeps. A failed count marks the test failed and yields an empty Usage.
Usage Walked(const std::string& root) {
  Result<Usage> u = CountUsage(root);
  EXPECT_TRUE(u.Ok());
  return u.Ok() ? u.Value() : Usage{};
}

TEST(Quota, AWriteThatWouldPassTheQuotaFailsWholeAndRemovingGivesRoomBack) {
  TempDir dir;
  // Written before the Quota is made, so these 400 bytes must be found by counting what the root
  // already holds. They leave 600 of the 1000 free.
  WriteFile(dir / "old", std::string(400, 'o'));
  auto quota = std::make_shared<Quota>(dir.path(), 1000, 0);
  RawSession s({RootDirectory(dir.path()), WithQuota(quota)});
  const std::string h = s.Open(dir / "new", kCreate);
  EXPECT_EQ(Write(s, h, 0, 300).Code(), kFxOk);
  EXPECT_EQ(Write(s, h, 300, 300).Code(), kFxOk);  // 1000 in all: at the quota
  // The write is one byte too long for the room left, and nothing of it may be stored; the file
  // size of 600 checked below confirms that.
  Reply passed = Write(s, h, 600, 1);
  EXPECT_EQ(passed.Code(), kFxFailure);
  EXPECT_EQ(passed.Message(), "write " + (dir / "new") + ": disk quota exceeded");
  EXPECT_EQ(Write(s, h, 0, 600).Code(), kFxOk) << "rewriting what is there takes nothing";
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(h)).Code(), kFxOk);
  EXPECT_EQ(std::filesystem::file_size(dir / "new"), 600u);
  EXPECT_EQ(s.Call(kFxpRemove, Body().U32(kId).Str(dir / "old")).Code(), kFxOk);
  // Opened without kOpenTrunc so the 600 bytes stay. Removing "old" brought usage down to 600, and
  // the 400 written next at offset 600 fill the quota exactly.
  const std::string again = s.Open(dir / "new", kOpenWrite);
  EXPECT_EQ(Write(s, again, 600, 400).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(again)).Code(), kFxOk);
  EXPECT_EQ(quota->Used().bytes, 1000);
}

// Folders count as entries and the root itself does not: "d", "a" and "e" make three, which is the
// limit, so "b" and "f" are refused until "e" is removed.
TEST(Quota, EntriesPastTheQuotaOfFilesAreRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d");
  // A limit of 0 bytes does not get in the way here; only the number of entries is under test.
  auto quota = std::make_shared<Quota>(dir.path(), 0, 3);
  RawSession s({RootDirectory(dir.path()), WithQuota(quota)});
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(s.Open(dir / "a", kCreate))).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str(dir / "e").U32(0)).Code(), kFxOk);
  Reply open = s.Call(kFxpOpen, Body().U32(kId).Str(dir / "b").U32(kCreate).U32(0));
  EXPECT_EQ(open.Code(), kFxFailure);
  EXPECT_EQ(open.Message(), "open " + (dir / "b") + ": disk quota exceeded");
  EXPECT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str(dir / "f").U32(0)).Message(), "mkdir " + (dir / "f") + ": disk quota exceeded");
  // The refusal must come before the file is made, or an empty "b" would be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  // Opening a file that is there makes nothing.
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(s.Open(dir / "a", kCreate))).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpRmdir, Body().U32(kId).Str(dir / "e")).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(s.Open(dir / "b", kCreate))).Code(), kFxOk);
}

TEST(Quota, StatvfsShowsTheQuotaAsTheFileSystem) {
  TempDir dir;
  WriteFile(dir / "f", std::string(10000, 'x'));
  auto quota = std::make_shared<Quota>(dir.path(), 1 << 20, 50);
  RawSession s({RootDirectory(dir.path()), WithQuota(quota)});
  Reply r = s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str(dir / "f"));
  ASSERT_EQ(r.type, kFxpExtendedReply);
  // Skips the 4-byte request id in front of the statvfs fields.
  const uint8_t* p = r.body.data() + 4;
  // Reads one big-endian 64-bit field and moves p past it, so the calls must follow the order of
  // the fields in the reply.
  auto next = [&p] {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | *p++;
    return v;
  };
  next();  // bsize
  // Initialisers in one declaration run from left to right, so each name gets its own field.
  const uint64_t frsize = next(), blocks = next(), bfree = next(), bavail = next(), files = next(), ffree = next();
  ASSERT_GT(frsize, 0u);
  // The quota is rounded up to whole blocks: with an frsize of 4096, 1048576 bytes make 256
  // blocks, and the 10000 bytes in use make (10000 + 4095) / 4096 = 3.
  EXPECT_EQ(blocks, ((1u << 20) + frsize - 1) / frsize);
  EXPECT_EQ(blocks - bfree, (10000 + frsize - 1) / frsize);
  EXPECT_EQ(bavail, bfree);
  EXPECT_EQ(files, 50u);
  // Only "f" is in use, so 50 - 1 entries are free.
  EXPECT_EQ(ffree, 49u);
}

// Every kind of change, at random, some of them refused: afterwards the usage the sessions kept
// is what a walk of the root finds.
class QuotaRandom : public ::testing::TestWithParam<unsigned> {};

// Replies are mostly ignored: an operation may succeed, fail or be refused, and the kept usage has
// to be right after each outcome.
TEST_P(QuotaRandom, UsageStaysWhatAWalkFindsAcross200RandomOperations) {
  TempDir dir;
  // Sizes set below reach 29999 bytes, so two such files fit in the 65536 bytes and a third does
  // not.
  auto quota = std::make_shared<Quota>(dir.path(), 64 * 1024, 40);
  std::mt19937 random(GetParam());
  // Gives 0 to n - 1. n must not be 0, which is why the cases that pick a handle first check that
  // open is not empty.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Just twelve names, so operations often meet a file, link or open handle left by an earlier
  // one.
  auto name = [&] { return dir / ("n" + std::to_string(pick(12))); };
  {
    RawSession s({RootDirectory(dir.path()), WithQuota(quota)});
    std::vector<std::string> open;
    for (int i = 0; i < 200; ++i) {
      // Cases 2 and 3 share one body, which makes writes twice as likely as any other case.
      switch (pick(11)) {
        case 0: {
          Reply r = s.Call(kFxpOpen, Body().U32(kId).Str(name()).U32(kCreate).U32(0));
          if (r.type == kFxpHandle) open.push_back(r.Handle());
          break;
        }
        case 1: {
          // Without kOpenCreat this opens only what already exists.
          Reply r = s.Call(kFxpOpen, Body().U32(kId).Str(name()).U32(kOpenWrite | kOpenAppend).U32(0));
          if (r.type == kFxpHandle) open.push_back(r.Handle());
          break;
        }
        case 2:
        case 3:
          if (!open.empty()) Write(s, open[static_cast<size_t>(pick(static_cast<int>(open.size())))], static_cast<uint64_t>(pick(20000)), static_cast<size_t>(pick(9000)));
          break;
        case 4:
          if (!open.empty()) {
            const size_t at = static_cast<size_t>(pick(static_cast<int>(open.size())));
            s.Call(kFxpClose, Body().U32(kId).Str(open[at]));
            // Dropped from the list once closed, so no later case uses a dead handle.
            open.erase(open.begin() + static_cast<long>(at));
          }
          break;
        case 5:
          s.Call(kFxpRemove, Body().U32(kId).Str(name()));
          break;
        case 6:
          // The new size may be above or below the old one, so this both takes room and gives it
          // back.
          s.Call(kFxpSetstat, Body().U32(kId).Str(name()).U32(kAttrSize).U64(static_cast<uint64_t>(pick(30000))));
          break;
        case 7:
          // The target often exists and is replaced, so its usage has to be given up; both names
          // may also be the same.
          s.Call(kFxpExtended, Body().U32(kId).Str("posix-rename@openssh.com").Str(name()).Str(name()));
          break;
        case 8:
          s.Call(pick(2) ? kFxpMkdir : kFxpRmdir, Body().U32(kId).Str(dir / ("d" + std::to_string(pick(4)))).U32(0));
          break;
        case 9:
          if (pick(2)) {
            s.Call(kFxpSymlink, Body().U32(kId).Str("n1").Str(name()));
          } else {
            // One file gets two names, so removing one of them does not free its bytes.
            s.Call(kFxpExtended, Body().U32(kId).Str("hardlink@openssh.com").Str(name()).Str(name()));
          }
          break;
        case 10:
          if (!open.empty()) {
            s.Call(kFxpFsetstat, Body().U32(kId).Str(open[static_cast<size_t>(pick(static_cast<int>(open.size())))]).U32(kAttrSize).U64(static_cast<uint64_t>(pick(30000))));
          }
          break;
      }
    }
    // A file can be removed while a handle still holds it open, where a walk cannot see it.
    // Closing every handle ends that state before the two figures are compared.
    for (const std::string& h : open) s.Call(kFxpClose, Body().U32(kId).Str(h));
  }
  const Usage walked = Walked(dir.path());
  const Usage kept = quota->Used();
  EXPECT_EQ(kept.bytes, walked.bytes);
  EXPECT_EQ(kept.files, walked.files);
  EXPECT_LE(walked.files, 40);
  // Guards against an empty root, where the comparisons above would hold without proving anything.
  EXPECT_GT(walked.files, 0);
}

// The seeds are fixed so that a failing run can be repeated, and each one is reported as a test of
// its own.
INSTANTIATE_TEST_SUITE_P(Seeds, QuotaRandom, ::testing::Values(20261216u, 1u, 2u, 3u, 4u, 5u, 6u, 7u));

}  // namespace
}  // namespace corvane::sftp
