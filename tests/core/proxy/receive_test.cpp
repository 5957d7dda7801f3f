// Reading a PROXY header off a socket: exactly its bytes, within the time given.
#include "core/proxy/receive.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "system/file/unique_fd.h"

namespace corvane::core::proxy {
namespace {

using namespace std::chrono_literals;
using system::file::UniqueFd;

// Checks that reading a PROXY header takes its own bytes and no more, over a local stream socket
// pair in place of an accepted connection. The fixture writes on the client end and passes the
// server end on with a deadline and an eventfd that asks for a stop. Draining the server end
// afterwards shows what was left unread. Draining also closes the client end, so a test that goes
// on calls SetUp again for a fresh pair and eventfd.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_.Reset(fds[0]);
    client_.Reset(fds[1]);
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(client_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What is left on the server's side for the SSH transport.
  std::string Rest() {
    // Without this close, read would block once the buffered bytes are gone instead of returning
    // 0.
    client_.Reset();
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = read(server_.Get(), buf, sizeof(buf))) > 0) rest.append(buf, static_cast<size_t>(n));
    return rest;
  }
  Result<Header> Receive(std::chrono::milliseconds patience = 5s) {
    return proxy::Receive(server_.Get(), std::chrono::steady_clock::now() + patience, stop_.Get());
  }

  UniqueFd server_, client_, stop_;
};

TEST_F(ReceiveTest, TakesTheHeaderAndLeavesWhatFollows) {
  Send("PROXY TCP4 192.0.2.7 198.51.100.1 50000 2022\r\nSSH-2.0-client\r\n");
  Result<Header> h = Receive();
  ASSERT_TRUE(h.Ok()) << h.Error().Message();
  EXPECT_EQ(h.Value().length, 46u);
  EXPECT_EQ(Rest(), "SSH-2.0-client\r\n");
}

TEST_F(ReceiveTest, WaitsForAHeaderSentInPieces) {
  // Explicit lengths keep the NUL bytes inside both literals. The first 16 bytes end in 0x000c =
  // 12, the size of the address part, which gives the 28 expected below.
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                         std::string("\xC0\x00\x02\x07\xC6\x33\x64\x01\xC3\x50\x07\xE6", 12);
  std::thread sender([&] {
    for (size_t at = 0; at < v2.size(); at += 5) {
      std::this_thread::sleep_for(20ms);
      Send(v2.substr(at, 5));
    }
    Send("SSH-2.0-client\r\n");
  });
  Result<Header> h = Receive();
  // The join comes before the assertions, since returning with a joinable thread would terminate
  // the program, and before Rest() closes the descriptor the sender uses.
  sender.join();
  ASSERT_TRUE(h.Ok()) << h.Error().Message();
  EXPECT_EQ(h.Value().length, 28u);
  EXPECT_EQ(Rest(), "SSH-2.0-client\r\n");
}

TEST_F(ReceiveTest, Failures) {
  Send("SSH-2.0-client\r\n");
  Result<Header> h = Receive();
  ASSERT_FALSE(h.Ok());
  EXPECT_TRUE(h.Error().Is(ErrNoHeader()));
  EXPECT_EQ(Rest(), "SSH-2.0-client\r\n");  // a refusal reads nothing either

  SetUp();
  Send("PROXY TCP4 192.0.2.7 198.51.100.1 99999 2022\r\n");
  h = Receive();
  ASSERT_FALSE(h.Ok());
  EXPECT_EQ(h.Error().Message(), "version 1 port");

  SetUp();
  Send("PROXY TCP4 192.0.2.7");
  h = Receive(300ms);
  ASSERT_FALSE(h.Ok());
  EXPECT_TRUE(h.Error().Is(ErrTimedOut()));

  SetUp();
  Send("PROXY TCP4 192.0.2.7");
  client_.Reset();
  h = Receive();
  ASSERT_FALSE(h.Ok());
  EXPECT_TRUE(h.Error().Is(ErrEnded()));

  SetUp();
  uint64_t one = 1;
  // An eventfd takes an 8-byte integer. A nonzero count makes it readable, and the stop is
  // reported with the same error as a client that hung up.
  ASSERT_EQ(write(stop_.Get(), &one, sizeof(one)), 8);
  h = Receive();
  ASSERT_FALSE(h.Ok());
  EXPECT_TRUE(h.Error().Is(ErrEnded()));
}

TEST_F(ReceiveTest, AnnouncedLooksWithoutTaking) {
  // A lambda, so that each call gets a full 300 ms of its own.
  auto soon = [] { return std::chrono::steady_clock::now() + 300ms; };
  EXPECT_FALSE(Announced(server_.Get(), soon(), stop_.Get()));  // nothing sent
  Send("PROXY TCP4 1");
  EXPECT_TRUE(Announced(server_.Get(), soon(), stop_.Get()));
  EXPECT_EQ(Rest(), "PROXY TCP4 1");

  SetUp();
  Send(std::string("\r\n\r\n\0", 5));
  EXPECT_TRUE(Announced(server_.Get(), soon(), stop_.Get()));

  SetUp();
  Send("SSH-2.0-client\r\n");
  EXPECT_FALSE(Announced(server_.Get(), soon(), stop_.Get()));
  EXPECT_EQ(Rest(), "SSH-2.0-client\r\n");
}

}  // namespace
}  // namespace corvane::core::proxy
