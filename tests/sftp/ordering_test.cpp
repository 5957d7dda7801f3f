// The request ordering on its own: workers, the CLOSE barrier and the reply controller, with
// request execution replaced by the test's own steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "sftp/footprint.h"
#include "sftp/kinds.h"
#include "sftp/ordering.h"
#include "sftp/protocol.h"
#include "support/gate.h"
#include "system/thread/thread.h"

namespace corvane::sftp {
namespace {

// Records the packets written, in order.
class RecordingStream : public Stream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Error WritePacket(Packet&& packet) override {
    std::lock_guard lock(mu_);
    written_.push_back(packet.at(0));
    batches_.push_back(1);
    return Error();
  }
  Error WritePackets(std::span<Packet> packets) override {
    std::lock_guard lock(mu_);
    for (const Packet& packet : packets) written_.push_back(packet.at(0));
    batches_.push_back(packets.size());
    return Error();
  }
  Error Close() override { return Error(); }
  std::vector<uint8_t> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The number of packets of each write call.
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> written_;  // the first byte of each packet
  std::vector<size_t> batches_;
};

using corvane::testing::Gate;

// A request whose handle, for the kinds that name one, is a file of its own: "7" for the
// seventh request.
Request Make(uint8_t type, uint32_t order) {
  Request req;
  req.type = type;
  req.kind = FindKind(type);
  req.order = order;
  if (req.kind->paths == Paths::kNone && type != kFxpInit) req.handle = std::to_string(order);
  return req;
}

// The ordering as the server sees it, every handle the file with its number as inode number.
Footprint Locate(const Request& req) {
  return FootprintOf(req, [](const std::string& handle) -> std::optional<HandleFile> {
    return HandleFile{{1, static_cast<ino_t>(std::stoul(handle))}, false};
  });
}

Packet Marked(uint32_t order) { return Packet{static_cast<uint8_t>(order)}; }

// Which thread ran each request, by order number.
class ThreadLog {
 public:
  void Note(uint32_t order) {
    std::lock_guard lock(mu_);
    ranOn_[order] = std::this_thread::get_id();
  }
  bool Has(uint32_t order) {
    std::lock_guard lock(mu_);
    return ranOn_.count(order) != 0;
  }
  // The number of requests noted.
  size_t Size() {
    std::lock_guard lock(mu_);
    return ranOn_.size();
  }
  bool RanHere(uint32_t order) {
    std::lock_guard lock(mu_);
    auto it = ranOn_.find(order);
    return it != ranOn_.end() && it->second == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::thread::id> ranOn_;
};

// No READ is found in the page cache: every request takes the worker path.
std::optional<Packet> NeverCached(Request&) { return std::nullopt; }

TEST(SftpReplyController, HoldsRepliesUntilEveryEarlierOneIsWritten) {
  RecordingStream stream;
  ReplyController replies(stream);
  replies.Deliver(3, Marked(3));
  replies.Deliver(2, Marked(2));
  EXPECT_TRUE(stream.Written().empty());
  replies.Deliver(1, Marked(1));
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3}));
  replies.Deliver(5, Marked(5));
  EXPECT_EQ(stream.Written().size(), 3u);
  replies.Deliver(4, Marked(4));
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(SftpRequestPipeline, StatAfterASlowReadRunsFirstButAnswersSecond) {
  RecordingStream stream;
  ReplyController replies(stream);
  Gate statDone;
  std::atomic<bool> readSawStat{false};
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          if (req.type == kFxpRead) {
            readSawStat = statDone.Wait();  // the READ is still running while the STAT executes
          } else {
            statDone.Open();
          }
          return Marked(req.order);
        },
        NeverCached, Locate);
    pipeline.Submit(Make(kFxpRead, 1), true);
    pipeline.Submit(Make(kFxpStat, 2), true);
    pipeline.Finish();
  }
  EXPECT_TRUE(readSawStat);
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2}));
}

TEST(SftpRequestPipeline, CloseWaitsForEveryEarlierWrite) {
  RecordingStream stream;
  ReplyController replies(stream);
  Gate writesMayFinish;
  std::atomic<int> writesDone{0};
  std::atomic<int> writesSeenByClose{-1};
  RequestPipeline pipeline(
      replies,
      [&](Request& req) {
        if (req.type == kFxpWrite) {
          EXPECT_TRUE(writesMayFinish.Wait());
          ++writesDone;
        } else {
          writesSeenByClose = writesDone.load();
        }
        return Marked(req.order);
      },
      NeverCached, Locate);
  for (uint32_t order = 1; order <= 3; ++order) pipeline.Submit(Make(kFxpWrite, order), true);
  std::atomic<bool> submitted{false};
  std::thread closer([&] {
    pipeline.Submit(Make(kFxpClose, 4), true);
    submitted = true;
  });
  // Give a CLOSE that wrongly went ahead the chance to show it; a correct one passes however
  // long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(submitted);
  EXPECT_EQ(writesSeenByClose, -1);
  writesMayFinish.Open();
  closer.join();
  pipeline.Finish();
  EXPECT_EQ(writesSeenByClose, 3);
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(SftpRequestPipeline, EightReadsAndWritesRunTogether) {
  RecordingStream stream;
  ReplyController replies(stream);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool allMet = true;
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          std::unique_lock lock(mu);
          ++running;
          cv.notify_all();
          // Every one of the eight must be running at the same time for any to finish.
          allMet &= cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= 8; });
          return Marked(req.order);
        },
        NeverCached, Locate);
    for (uint32_t order = 1; order <= 8; ++order) pipeline.Submit(Make(order % 2 ? kFxpRead : kFxpWrite, order), true);
    pipeline.Finish();
  }
  EXPECT_TRUE(allMet);
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SftpRequestPipeline, CommandsRunOneAtATimeInOrderWhileReadsPass) {
  RecordingStream stream;
  ReplyController replies(stream);
  Gate readRan;
  std::atomic<int> commandsRunning{0};
  std::atomic<bool> overlapped{false}, readOvertook{false};
  std::vector<uint32_t> commandOrder;
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          if (req.type == kFxpRead) {
            readRan.Open();
            return Marked(req.order);
          }
          if (++commandsRunning > 1) overlapped = true;
          // The first command is slow: it waits for the READ sent after it.
          if (req.order == 1) readOvertook = readRan.Wait();
          commandOrder.push_back(req.order);
          --commandsRunning;
          return Marked(req.order);
        },
        NeverCached, Locate);
    pipeline.Submit(Make(kFxpStat, 1), true);
    pipeline.Submit(Make(kFxpRead, 2), true);
    for (uint32_t order = 3; order <= 20; ++order)
      pipeline.Submit(Make(order % 2 ? kFxpLstat : kFxpMkdir, order), true);
    pipeline.Finish();
  }
  EXPECT_TRUE(readOvertook);
  EXPECT_FALSE(overlapped);
  std::vector<uint32_t> want = {1};
  for (uint32_t order = 3; order <= 20; ++order) want.push_back(order);
  EXPECT_EQ(commandOrder, want);
  EXPECT_EQ(stream.Written().size(), 20u);
}

// Where a request runs is a performance choice that no client can see: the two tests below
// pin it, so that changing it is a deliberate, measured step.
TEST(SftpRequestPipelinePerformance, ALoneRequestOfAnyKindRunsOnTheSubmittingThread) {
  RecordingStream stream;
  ReplyController replies(stream);
  ThreadLog ran;
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          ran.Note(req.order);
          return Marked(req.order);
        },
        NeverCached, Locate);
    pipeline.Submit(Make(kFxpRead, 1), false);  // nothing else waiting: run here
    pipeline.Submit(Make(kFxpWrite, 2), false);
    pipeline.Submit(Make(kFxpStat, 3), false);
    pipeline.Submit(Make(kFxpRead, 4), true);   // more requests waiting: a worker's
    pipeline.Submit(Make(kFxpStat, 5), true);   // and the command worker's
    pipeline.Finish();
  }
  EXPECT_TRUE(ran.RanHere(1));
  EXPECT_TRUE(ran.RanHere(2));
  EXPECT_TRUE(ran.RanHere(3));
  ASSERT_TRUE(ran.Has(4) && ran.Has(5));
  EXPECT_FALSE(ran.RanHere(4));
  EXPECT_FALSE(ran.RanHere(5));
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(SftpRequestPipelinePerformance, ACachedReadRunsOnTheSubmittingThreadEvenWithMoreWaiting) {
  RecordingStream stream;
  ReplyController replies(stream);
  ThreadLog ran, tried;
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          ran.Note(req.order);
          return Marked(req.order);
        },
        [&](Request& req) -> std::optional<Packet> {
          tried.Note(req.order);
          if (req.order == 2) return std::nullopt;  // this one would wait for the disk
          return Marked(req.order);
        },
        Locate);
    pipeline.Submit(Make(kFxpRead, 1), true);
    pipeline.Submit(Make(kFxpRead, 2), true);
    pipeline.Submit(Make(kFxpWrite, 3), true);  // only READs are tried
    pipeline.Submit(Make(kFxpRead, 4), true);
    pipeline.Finish();
  }
  EXPECT_EQ(tried.Size(), 3u);
  EXPECT_TRUE(tried.RanHere(1));
  EXPECT_TRUE(tried.RanHere(4));
  EXPECT_FALSE(ran.Has(1));
  EXPECT_FALSE(ran.Has(4));
  ASSERT_TRUE(ran.Has(2) && ran.Has(3));
  EXPECT_FALSE(ran.RanHere(2));
  EXPECT_FALSE(ran.RanHere(3));
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A session that starts no worker until one is needed, and one that cannot start any: either
// way every request is answered, in order, and the commands keep their order.
TEST(SftpRequestPipeline, WorkersStartWhenNeededAndTheirAbsenceOnlySlowsTheSession) {
  for (bool workersFail : {false, true}) {
    SCOPED_TRACE(workersFail ? "no worker can start" : "workers start");
    if (workersFail) system::thread::SetStartFault([](std::string_view purpose) { return purpose == "sftp worker"; });
    RecordingStream stream;
    ReplyController replies(stream);
    std::mutex mu;
    std::vector<uint32_t> commands;
    {
      RequestPipeline pipeline(
          replies,
          [&](Request& req) {
            if (req.type != kFxpRead && req.type != kFxpWrite) {
              std::lock_guard lock(mu);
              commands.push_back(req.order);
            }
            return Marked(req.order);
          },
          NeverCached, Locate);
      for (uint32_t order = 1; order <= 40; ++order) {
        const uint8_t kinds[] = {kFxpRead, kFxpStat, kFxpWrite, kFxpMkdir, kFxpClose};
        pipeline.Submit(Make(kinds[order % 5], order), order % 7 != 0);
      }
      pipeline.Finish();
      EXPECT_TRUE(pipeline.Idle());
      // Used again after Finish, as a session that rested.
      pipeline.Submit(Make(kFxpStat, 41), true);
      pipeline.Submit(Make(kFxpRead, 42), false);
      pipeline.Finish();
    }
    system::thread::SetStartFault(nullptr);
    std::vector<uint8_t> want;
    for (uint32_t order = 1; order <= 42; ++order) want.push_back(static_cast<uint8_t>(order));
    EXPECT_EQ(stream.Written(), want);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    EXPECT_EQ(commands.size(), 25u);
  }
}

TEST(SftpRequestPipeline, CachedReadRepliesGoOutTogetherButNeverWaitBehindOtherWork) {
  RecordingStream stream;
  ReplyController replies(stream);
  std::vector<uint8_t> seenByStat;
  {
    RequestPipeline pipeline(
        replies,
        [&](Request& req) {
          seenByStat = stream.Written();
          return Marked(req.order);
        },
        [&](Request& req) -> std::optional<Packet> { return Marked(req.order); }, Locate);
    for (uint32_t order = 1; order <= 3; ++order) pipeline.Submit(Make(kFxpRead, order), order < 3);
    pipeline.Submit(Make(kFxpRead, 4), true);
    pipeline.Submit(Make(kFxpStat, 5), true);  // the READ before it is written first
    pipeline.Submit(Make(kFxpRead, 6), true);  // held back until the end of the session
    pipeline.Finish();
  }
  EXPECT_EQ(seenByStat, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Then the STAT's reply and the last READ's, apart or together as the threads meet.
  const std::vector<size_t> batches = stream.Batches();
  ASSERT_GE(batches.size(), 3u);
  EXPECT_EQ(batches[0], 3u);
  EXPECT_EQ(batches[1], 1u);
}

// A READ's reply of 32 KiB, marked with its order number.
Packet ReadReply(uint32_t order) {
  Packet reply(32768);
  reply[0] = static_cast<uint8_t>(order);
  return reply;
}

// A client that takes no replies: every write waits until the test lets it through.
class StalledStream : public RecordingStream {
 public:
  Error WritePackets(std::span<Packet> packets) override {
    EXPECT_TRUE(flowing_.Wait());
    return RecordingStream::WritePackets(packets);
  }
  Error WritePacket(Packet&& packet) override { return WritePackets(std::span(&packet, 1)); }
  void Flow() { flowing_.Open(); }

 private:
  Gate flowing_;
};

// Replies held behind a slow request, then replies that the stream does not take: either way the
// submitting thread stops once the unwritten ones reach the limit, and goes on when they are
// written, every reply in order.
TEST(SftpRequestPipeline, UnwrittenRepliesStopTheSubmittingThreadAtTheLimit) {
  StalledStream stream;
  ReplyController replies(stream);
  // The limit, and the replies of the requests already passed on: eight queued and eight
  // running on the read/write workers, and one on the submitting thread.
  const size_t bound = replies.Limit() + 17 * 32768;
  Gate statMayFinish;
  std::atomic<uint32_t> submitted{0};
  constexpr uint32_t kRequests = 200;  // 6.4 MB of replies
  RequestPipeline pipeline(
      replies,
      [&](Request& req) {
        if (req.type != kFxpStat) return ReadReply(req.order);
        EXPECT_TRUE(statMayFinish.Wait());
        return Marked(req.order);
      },
      [&](Request& req) -> std::optional<Packet> {
        if (req.order % 2) return std::nullopt;  // half of them go to the read/write workers
        return ReadReply(req.order);
      },
      Locate);
  std::thread serving([&] {
    pipeline.Submit(Make(kFxpStat, 1), true);
    for (uint32_t order = 2; order <= kRequests; ++order) {
      pipeline.Submit(Make(kFxpRead, order), true);
      submitted = order;
    }
  });
  // Held behind the STAT, then held by the stalled stream once the STAT's reply is written.
  for (Gate* next : {&statMayFinish, static_cast<Gate*>(nullptr)}) {
    for (int i = 0; i < 1000 && replies.Unwritten() < replies.Limit(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Give a submitting thread that wrongly goes on the time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(replies.Unwritten(), replies.Limit());
    EXPECT_LE(replies.Unwritten(), bound);
    EXPECT_LT(submitted, kRequests);
    if (next) next->Open();
  }
  stream.Flow();
  serving.join();
  pipeline.Finish();
  std::vector<uint8_t> want;
  for (uint32_t order = 1; order <= kRequests; ++order) want.push_back(static_cast<uint8_t>(order));
  EXPECT_EQ(stream.Written(), want);
  EXPECT_EQ(replies.Unwritten(), 0u);
}

// Which requests may run at once and which must keep their order. Handles "a" and "b" are one
// file, "c" another, "log" the first opened to append; "gone" is not open.
TEST(SftpFootprint, WhichRequestsMayRunTogether) {
  auto lookup = [](const std::string& handle) -> std::optional<HandleFile> {
    if (handle == "a" || handle == "b") return HandleFile{{1, 10}, false};
    if (handle == "c") return HandleFile{{1, 20}, false};
    if (handle == "log") return HandleFile{{1, 10}, true};
    return std::nullopt;
  };
  auto req = [](uint8_t type, std::string handle, uint64_t offset = 0, uint32_t length = 0, uint32_t pflags = 0) {
    Request r;
    r.type = type;
    r.kind = FindKind(type);
    if (r.kind->paths == Paths::kNone) {
      r.handle = std::move(handle);
    } else {
      r.path = "/x";
    }
    r.offset = offset;
    r.length = length;
    r.pflags = pflags;
    return r;
  };
  auto ext = [&](const char* name, std::string handle) {
    Request r = req(kFxpExtended, "");
    r.kind = FindExtension(name);
    if (r.kind->paths == Paths::kNone) {
      r.handle = std::move(handle);
      r.path.clear();
    }
    return r;
  };
  auto copy = [&](std::string from, uint64_t offset, uint64_t length, std::string to, uint64_t at) {
    Request r = ext(kExtCopyData, std::move(from));
    r.offset = offset;
    r.copyLength = length;
    r.handle2 = std::move(to);
    r.offset2 = at;
    return r;
  };
  struct Row {
    const char* what;
    Request first, second;
    bool ordered;
  };
  const Row rows[] = {
      {"reads of the same bytes", req(kFxpRead, "a", 0, 100), req(kFxpRead, "a", 50, 100), false},
      {"writes side by side", req(kFxpWrite, "a", 0, 100), req(kFxpWrite, "a", 100, 100), false},
      {"writes that overlap", req(kFxpWrite, "a", 0, 100), req(kFxpWrite, "a", 99, 100), true},
      {"a write and a read of its last byte, by two handles of one file", req(kFxpWrite, "a", 0, 100),
       req(kFxpRead, "b", 99, 1), true},
      {"a write and a read of another file", req(kFxpWrite, "a", 0, 100), req(kFxpRead, "c", 0, 100), false},
      {"an appending write and a read anywhere in the file", req(kFxpWrite, "log", 1 << 20, 10),
       req(kFxpRead, "a", 0, 10), true},
      {"a write to a handle not open and a read", req(kFxpWrite, "gone", 0, 10), req(kFxpRead, "c", 500, 10), true},
      {"a write at the end of the offsets", req(kFxpWrite, "a", ~0ull - 5, 100), req(kFxpRead, "a", ~0ull - 1, 1),
       true},
      {"FSTAT and a write of the file", req(kFxpFstat, "a"), req(kFxpWrite, "b", 7, 1), true},
      {"FSTAT and a write of another file", req(kFxpFstat, "c"), req(kFxpWrite, "a", 7, 1), false},
      {"FSTAT and a read", req(kFxpFstat, "a"), req(kFxpRead, "a", 0, 10), false},
      {"FSETSTAT and a read of the file", req(kFxpFsetstat, "a"), req(kFxpRead, "b", 0, 10), true},
      {"FSETSTAT and a read of another file", req(kFxpFsetstat, "c"), req(kFxpRead, "a", 0, 10), false},
      {"STAT of a path and a write", req(kFxpStat, ""), req(kFxpWrite, "c", 0, 10), true},
      {"LSTAT of a path and a read", req(kFxpLstat, ""), req(kFxpRead, "c", 0, 10), false},
      {"SETSTAT of a path and a read", req(kFxpSetstat, ""), req(kFxpRead, "c", 0, 10), true},
      {"REMOVE and a write", req(kFxpRemove, ""), req(kFxpWrite, "c", 0, 10), true},
      {"RENAME and a write", req(kFxpRename, ""), req(kFxpWrite, "c", 0, 10), true},
      {"READDIR and a write", req(kFxpReaddir, "c"), req(kFxpWrite, "a", 0, 10), true},
      {"CLOSE and a write of the file", req(kFxpClose, "a"), req(kFxpWrite, "b", 0, 10), true},
      {"a truncating OPEN and a read", req(kFxpOpen, "", 0, 0, kOpenWrite | kOpenTrunc), req(kFxpRead, "c", 0, 10),
       true},
      {"an OPEN that does not truncate and a write", req(kFxpOpen, "", 0, 0, kOpenWrite | kOpenCreat),
       req(kFxpWrite, "c", 0, 10), false},
      {"MKDIR and a write", req(kFxpMkdir, ""), req(kFxpWrite, "c", 0, 10), false},
      {"REALPATH and a write", req(kFxpRealpath, ""), req(kFxpWrite, "c", 0, 10), false},
      {"two STATs", req(kFxpStat, ""), req(kFxpStat, ""), false},
      {"fsync and a write of the file", ext(kExtFsync, "a"), req(kFxpWrite, "b", 0, 10), true},
      {"fsync and a write of another file", ext(kExtFsync, "c"), req(kFxpWrite, "a", 0, 10), false},
      {"fsync and a read", ext(kExtFsync, "a"), req(kFxpRead, "a", 0, 10), false},
      {"fstatvfs and a write of the file", ext(kExtFstatVfs, "a"), req(kFxpWrite, "a", 0, 10), true},
      {"hardlink and a write", ext(kExtHardlink, ""), req(kFxpWrite, "c", 0, 10), true},
      {"lsetstat and a read", ext(kExtLsetstat, ""), req(kFxpRead, "c", 0, 10), true},
      {"limits and a write", ext(kExtLimits, ""), req(kFxpWrite, "c", 0, 10), false},
      {"expand-path and a write", ext(kExtExpandPath, ""), req(kFxpWrite, "c", 0, 10), false},
      {"users-groups-by-id and a write", ext(kExtUsersGroupsById, ""), req(kFxpWrite, "c", 0, 10), false},
      {"a copy and a write to its source's bytes", copy("a", 0, 100, "c", 0), req(kFxpWrite, "b", 99, 1), true},
      {"a copy and a write past its source's bytes", copy("a", 0, 100, "c", 0), req(kFxpWrite, "a", 100, 10), false},
      {"a copy and a read of its source", copy("a", 0, 100, "c", 0), req(kFxpRead, "a", 0, 100), false},
      {"a copy and a read of its destination's bytes", copy("a", 0, 100, "c", 1000), req(kFxpRead, "c", 1099, 1),
       true},
      {"a copy and a read before its destination's bytes", copy("a", 0, 100, "c", 1000), req(kFxpRead, "c", 0, 1000),
       false},
      {"a copy and a write to its destination's bytes", copy("a", 0, 100, "c", 1000), req(kFxpWrite, "c", 1050, 1),
       true},
      {"a copy to the end and a write far into its source", copy("a", 0, 0, "c", 0), req(kFxpWrite, "b", 1 << 30, 1),
       true},
      {"a copy to an appending handle and a read of that file", copy("c", 0, 10, "log", 0),
       req(kFxpRead, "a", 1 << 20, 10), true},
      {"two copies from one file", copy("a", 0, 100, "c", 0), copy("b", 0, 100, "c", 100), false},
      {"two copies to the same bytes", copy("a", 0, 100, "c", 0), copy("a", 0, 100, "c", 50), true},
      {"a copy from a handle not open and a write", copy("gone", 0, 10, "c", 0), req(kFxpWrite, "a", 500, 10), true},
      {"a copy and FSTAT of its destination", copy("a", 0, 10, "c", 0), req(kFxpFstat, "c"), true},
      {"a copy and STAT of a path", copy("a", 0, 10, "c", 0), req(kFxpStat, ""), true},
      {"a copy and MKDIR", copy("a", 0, 10, "c", 0), req(kFxpMkdir, ""), false},
  };
  for (const Row& row : rows) {
    const Footprint a = FootprintOf(row.first, lookup), b = FootprintOf(row.second, lookup);
    EXPECT_EQ(Conflict(a, b), row.ordered) << row.what;
    EXPECT_EQ(Conflict(b, a), row.ordered) << row.what << " (the other way round)";
  }
}

Request OnFile(uint8_t type, uint32_t order, std::string handle, uint64_t offset = 0, uint32_t length = 0) {
  Request req = Make(type, order);
  req.handle = std::move(handle);
  req.offset = offset;
  req.length = length;
  return req;
}

// A WRITE held up on the disk: the WRITE beside it runs meanwhile; the one over their bytes, the
// FSETSTAT of their file and the READ after that each wait for what came before.
TEST(SftpRequestPipeline, RequestsOnOneFileKeepTheirOrderWhereTheyOverlap) {
  RecordingStream stream;
  ReplyController replies(stream);
  Gate firstMayFinish, secondStarted, otherFileRead;
  std::mutex mu;
  std::vector<uint32_t> started;
  std::map<uint32_t, std::vector<uint32_t>> doneWhenStarted;  // what had finished when each began
  std::vector<uint32_t> done;
  RequestPipeline pipeline(
      replies,
      [&](Request& req) {
        {
          std::lock_guard lock(mu);
          started.push_back(req.order);
          doneWhenStarted[req.order] = done;
        }
        if (req.order == 1) {
          EXPECT_TRUE(firstMayFinish.Wait());
        }
        if (req.order == 2) secondStarted.Open();
        if (req.order == 6) otherFileRead.Open();
        std::lock_guard lock(mu);
        done.push_back(req.order);
        return Marked(req.order);
      },
      NeverCached, Locate);
  std::thread serving([&] {
    pipeline.Submit(OnFile(kFxpWrite, 1, "1", 0, 100), true);
    pipeline.Submit(OnFile(kFxpWrite, 2, "1", 100, 100), true);  // beside it: runs at once
    pipeline.Submit(OnFile(kFxpWrite, 3, "1", 50, 100), true);   // over both: waits for them
    pipeline.Submit(OnFile(kFxpFsetstat, 4, "1"), true);         // waits for every write
    pipeline.Submit(OnFile(kFxpRead, 5, "1", 0, 10), true);      // waits for the FSETSTAT
    pipeline.Submit(OnFile(kFxpRead, 6, "2", 0, 10), true);
  });
  // The serving thread waits before the third request: meanwhile only the write beside the
  // first runs. Give a third that wrongly went ahead the time to show it.
  EXPECT_TRUE(secondStarted.Wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // The two run at once, so either may have begun first.
    std::lock_guard lock(mu);
    std::vector<uint32_t> begun = started;
    std::sort(begun.begin(), begun.end());
    EXPECT_EQ(begun, (std::vector<uint32_t>{1, 2}));
  }
  firstMayFinish.Open();
  EXPECT_TRUE(otherFileRead.Wait());
  serving.join();
  pipeline.Finish();
  // Each had what it waits for done when it began (the read of the other file may have been
  // done too, or not).
  auto doneBefore = [&](uint32_t order, std::vector<uint32_t> want) {
    std::vector<uint32_t> seen = doneWhenStarted[order];
    std::erase(seen, 6u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want) << "request " << order;
  };
  doneBefore(3, {1, 2});
  doneBefore(4, {1, 2, 3});
  doneBefore(5, {1, 2, 3, 4});
  EXPECT_EQ(stream.Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace corvane::sftp
