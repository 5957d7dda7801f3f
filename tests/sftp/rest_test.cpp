// A session that rests between requests, and serves one at a time on the calling thread
// (ServeAvailable), over a socket that can be read without waiting, as an SSH channel can.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/fd_stream.h"
#include "sftp/protocol.h"
#include "sftp/server.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::Reply;
using testing::WriteFile;
using testing::RawSession;
using testing::TempDir;

class PollingStream final : public FdStream {
 public:
  explicit PollingStream(int fd) : FdStream(fd, fd, true), fd_(fd) {}
  Result<size_t> ReadAvailable(std::span<uint8_t> out) override {
    ssize_t n = recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EAGAIN) return size_t{0};
    return n == 0 ? Error("ended") : Error::FromErrno(errno);
  }
  bool WaitReadable(std::chrono::milliseconds quiet) override {
    quiets.push_back(quiet);
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(quiet.count())) != 0;
  }
  std::vector<std::chrono::milliseconds> quiets;  // how long each wait for the client might last

 private:
  int fd_;
};

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The client's end: whole requests, or any part of their bytes, and the reply types in order.
struct Client {
  int fd;
  void Send(const std::string& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  Reply Next() {
    Reply reply;
    std::vector<uint8_t> packet(4);
    if (recv(fd, packet.data(), 4, MSG_WAITALL) != 4) return reply;
    packet.resize(4 + size_t{GetU32(packet.data())});
    if (recv(fd, packet.data() + 4, packet.size() - 4, MSG_WAITALL) != ssize_t(packet.size() - 4)) return reply;
    std::optional<ReplyHeader> header = ReadReplyHeader(packet);
    if (!header) return reply;
    reply.type = header->type;
    reply.body.assign(packet.begin() + 5, packet.end());
    return reply;
  }
  uint8_t ReplyType() { return Next().type; }
};

// A session over a socket pair: the client's end, the server's stream, the server, and its root.
class SftpRest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.fd = fds[0];
    stream.emplace(fds[1]);
    auto made = NewServer(*stream, RootDirectory(dir.path()));
    ASSERT_TRUE(made.Ok());
    server = std::move(made).Value();
  }
  void TearDown() override { EndClient(); }
  void EndClient() {
    if (client.fd >= 0) close(client.fd);
    client.fd = -1;
  }

  TempDir dir;
  Client client{-1};
  std::optional<PollingStream> stream;
  std::unique_ptr<Server> server;
};

TEST_F(SftpRest, RequestsOneAtATimeAreServedOnTheCallingThreadAndBurstsGoToServe) {
  const std::string stat = RawSession::Frame(kFxpStat, Body().U32(1).Str(dir.path()));

  client.Send(RawSession::Frame(kFxpInit, Body().U32(3)));
  // Serve answers, then rests at once when nothing more is there: it started no worker.
  EXPECT_TRUE(server->Serve().Is(Resting()));
  EXPECT_EQ(client.ReplyType(), kFxpVersion);

  const size_t threads = Threads();
  client.Send(stat);
  EXPECT_TRUE(server->ServeAvailable().Is(Resting()));
  EXPECT_EQ(Threads(), threads);  // served here
  EXPECT_EQ(client.ReplyType(), kFxpAttrs);
  // Nothing there: nothing to do.
  EXPECT_TRUE(server->ServeAvailable().Is(Resting()));

  // Part of a packet: the rest must be waited for, in Serve.
  client.Send(stat.substr(0, 7));
  EXPECT_TRUE(server->ServeAvailable().Is(WouldWait()));
  client.Send(stat.substr(7));
  EXPECT_TRUE(server->Serve().Is(Resting()));
  EXPECT_EQ(client.ReplyType(), kFxpAttrs);

  // Two at once: the first is served here, the second goes on in Serve.
  client.Send(stat + RawSession::Frame(kFxpLstat, Body().U32(2).Str(dir.path())));
  EXPECT_TRUE(server->ServeAvailable().Is(WouldWait()));
  EXPECT_EQ(client.ReplyType(), kFxpAttrs);
  EXPECT_TRUE(server->Serve().Is(Resting()));
  EXPECT_EQ(client.ReplyType(), kFxpAttrs);

  // An undecodable packet ends the session in ServeAvailable as in Serve.
  client.Send(RawSession::Frame(kFxpStatus, ""));
  Error ended = server->ServeAvailable();
  EXPECT_FALSE(ended.Is(Resting()) || ended.Is(WouldWait())) << ended.Message();
  EXPECT_EQ(client.ReplyType(), 0);  // the stream was closed, with no reply
}

// Single requests leave the session to rest at once (the connection's thread serves the next);
// after a burst, such as a download's READs, its thread waits a little for the next burst
// rather than ending, as a thread for each burst would cost more than its requests.
TEST_F(SftpRest, AfterABurstServeWaitsForTheNextBeforeItRests) {
  WriteFile(dir.path() + "/f", std::string(64 * 1024, 'x'));
  client.Send(RawSession::Frame(kFxpInit, Body().U32(3)));
  EXPECT_TRUE(server->Serve().Is(Resting()));
  EXPECT_EQ(client.ReplyType(), kFxpVersion);

  client.Send(RawSession::Frame(kFxpOpen, Body().U32(1).Str(dir.path() + "/f").U32(kOpenRead).U32(0)));
  EXPECT_TRUE(server->Serve().Is(Resting()));
  const Reply opened = client.Next();
  ASSERT_EQ(opened.type, kFxpHandle);
  ASSERT_FALSE(stream->quiets.empty());
  EXPECT_EQ(stream->quiets.back().count(), 0);

  auto read = [&](uint32_t id, uint64_t offset) {
    return RawSession::Frame(kFxpRead, Body().U32(id).Str(opened.Handle()).U64(offset).U32(4096));
  };
  std::string burst;
  for (uint32_t i = 0; i < 8; ++i) burst += read(2 + i, i * 4096);
  client.Send(burst);
  EXPECT_TRUE(server->Serve().Is(Resting()));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(client.ReplyType(), kFxpData);
  EXPECT_GT(stream->quiets.back().count(), 0);

  client.Send(read(20, 0));
  EXPECT_TRUE(server->Serve().Is(Resting()));
  EXPECT_EQ(client.ReplyType(), kFxpData);
  EXPECT_EQ(stream->quiets.back().count(), 0);
}

TEST_F(SftpRest, TheClientsEndIsLeftToServe) {
  EndClient();
  EXPECT_TRUE(server->ServeAvailable().Is(WouldWait()));
  EXPECT_TRUE(server->Serve().Is(EndOfStream()));
}

}  // namespace
}  // namespace corvane::sftp
