#include "ssh/server_conn.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "ssh/errors.h"
#include "ssh/ssh_client.h"
#include "ssh/test_server.h"
#include "ssh/test_support.h"
#include "support/gate.h"

namespace corvane::ssh {
namespace {

using testkit::ChannelPtr;
using testkit::Client;
using testkit::TestServer;

constexpr char kPassword[] = "s3cret";
constexpr uint32_t kEchoExitStatus = 7;
constexpr size_t kReplies = 16;
constexpr size_t kReplySize = 32768 + 13;

// What the handlers of all connections saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  bool Has(const std::string& event) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// Session channels with an "echo" subsystem that sends back what it reads until end-of-data,
// then exit status 7; "env" is acknowledged, everything else refused.
class EchoChannel : public ChannelHandler {
 public:
  explicit EchoChannel(Seen& seen) : seen_(seen) {}
  void OnRequest(Channel& channel, ChannelRequest& request) override {
    seen_.Add("request " + std::string(request.Type()));
    if (request.Type() == "env") {
      auto env = request.Env();
      ASSERT_TRUE(env.Ok());
      seen_.Add("env " + env.Value().name + "=" + env.Value().value);
      request.Reply(true);
      return;
    }
    if (request.Type() != "subsystem") {
      request.Reply(false);
      return;
    }
    auto subsystem = request.Subsystem();
    ASSERT_TRUE(subsystem.Ok());
    if (subsystem.Value().name == "stuck") {
      request.Reply(true);
      SpawnStuck(channel);
      return;
    }
    if (subsystem.Value().name == "replies") {
      request.Reply(true);
      SpawnReplies(channel);
      return;
    }
    if (subsystem.Value().name == "sink") {
      request.Reply(true);
      SpawnSink(channel);
      return;
    }
    if (subsystem.Value().name != "echo") {
      request.Reply(false);
      channel.CloseWrite();
      channel.Close();
      return;
    }
    request.Reply(true);
    Error err = channel.Spawn([this](const std::shared_ptr<ChannelStream>& stream) {
      std::vector<uint8_t> buf(40000);
      while (true) {
        auto n = stream->Read(buf);
        if (!n.Ok() || n.Value() == 0) break;
        if (stream->Write(std::vector<uint8_t>(buf.begin(), buf.begin() + n.Value()))) break;
      }
      seen_.Add("echo ended");
      return ChannelOutcome::Ended([](Channel& ch) {
        ch.SendExitStatus(kEchoExitStatus);
        ch.CloseWrite();
        ch.Close();
      });
    });
    EXPECT_FALSE(err) << err.Message();
  }

 private:
  // "replies": writes kReplies packets of kReplySize bytes, as an SFTP server writes the replies
  // to 32 KiB READs, then ends.
  void SpawnReplies(Channel& channel) {
    Error err = channel.Spawn([](const std::shared_ptr<ChannelStream>& stream) {
      for (size_t i = 0; i < kReplies; ++i) {
        if (stream->Write(std::vector<uint8_t>(kReplySize, static_cast<uint8_t>(i)))) break;
      }
      return ChannelOutcome::Ended([](Channel& ch) {
        ch.CloseWrite();
        ch.Close();
      });
    });
    EXPECT_FALSE(err) << err.Message();
  }

  // "sink": reads to the end of data and drops what it read, as an upload to a fast disk does.
  void SpawnSink(Channel& channel) {
    Error err = channel.Spawn([](const std::shared_ptr<ChannelStream>& stream) {
      std::vector<uint8_t> buf(65536);
      for (Result<size_t> n = stream->Read(buf); n.Ok() && n.Value() > 0; n = stream->Read(buf)) {
      }
      return ChannelOutcome::Ended([](Channel& ch) {
        ch.CloseWrite();
        ch.Close();
      });
    });
    EXPECT_FALSE(err) << err.Message();
  }

  // "stuck": a task that the system holds, as a read from a network file system that stopped
  // answering does: it takes no notice of its stream until the test lets it go.
  void SpawnStuck(Channel& channel) {
    // Like any task, it keeps to what outlives the connection: the handler goes with it.
    Error err = channel.Spawn([&seen = seen_](const std::shared_ptr<ChannelStream>&) {
      seen.Add("stuck started");
      EXPECT_TRUE(stuckReleased.Wait());
      seen.Add("stuck ended");
      return ChannelOutcome::Ended([](Channel& ch) { ch.Close(); });
    });
    EXPECT_FALSE(err) << err.Message();
  }

  Seen& seen_;

 public:
  static inline corvane::testing::Gate stuckReleased;
};

class Handler : public ConnHandler {
 public:
  explicit Handler(Seen& seen) : seen_(seen) {}
  void OnChannelOpen(ChannelOpen& open) override {
    seen_.Add("open " + std::string(open.ChannelType()));
    if (open.ChannelType() != "session") {
      open.Reject();
      return;
    }
    auto channel = open.Accept(std::make_shared<EchoChannel>(seen_));
    EXPECT_TRUE(channel.Ok());
  }
  void OnGlobalRequest(GlobalRequest& request) override {
    seen_.Add("global " + std::string(request.Type()));
    request.Reply(false);
  }

 private:
  Seen& seen_;
};

class ServerConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::TempDir dir;
    hostKey_ = ParsePrivateKey(testkit::MakeKey(dir, "host", "-t ed25519")).Value();
  }

  ServerConfig Config(int maxAuthTries = -1) {
    ServerConfig config;
    config.hostKey = hostKey_;
    config.maxAuthTries = maxAuthTries;
    config.passwordCallback = [this](const ConnMetadata& meta, std::string_view password) -> Result<Permissions> {
      {
        std::lock_guard lock(metaMu_);
        metas_.push_back(meta);
      }
      if (meta.user == "alice" && password == kPassword) return Permissions{{{"name", "alice"}, {"root", "/srv"}}, std::nullopt};
      return Error("wrong password for " + meta.user);
    };
    return config;
  }

  std::unique_ptr<TestServer> Start(int maxAuthTries = -1) {
    return std::make_unique<TestServer>(Config(maxAuthTries), [this] { return std::make_unique<Handler>(seen_); });
  }

  static std::unique_ptr<Client> LoggedIn(int port) {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->Connect()) << client->Error();
    EXPECT_EQ(client->Password(kPassword), SSH_AUTH_SUCCESS) << client->Error();
    return client;
  }

  static inline std::shared_ptr<const Signer> hostKey_;
  Seen seen_;
  std::mutex metaMu_;
  std::vector<ConnMetadata> metas_;
};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> data(n);
  std::mt19937 gen(seed);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

TEST_F(ServerConnTest, PasswordLoginGivesPermissionsAndThePeerAddress) {
  auto server = Start();
  {
    auto client = LoggedIn(server->Port());
    ssh_silent_disconnect(client->Session());
  }
  auto outcomes = server->WaitOutcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].handshake);
  EXPECT_EQ(outcomes[0].permissions.extensions.at("root"), "/srv");
  EXPECT_EQ(outcomes[0].remoteAddr.rfind("127.0.0.1:", 0), 0u) << outcomes[0].remoteAddr;
  std::lock_guard lock(metaMu_);
  ASSERT_EQ(metas_.size(), 1u);
  EXPECT_EQ(metas_[0].user, "alice");
  EXPECT_EQ(metas_[0].remoteHost, "127.0.0.1");
  EXPECT_EQ(metas_[0].remoteAddr, outcomes[0].remoteAddr);
}

TEST_F(ServerConnTest, AttemptLimitEndsTheConnectionWithTheFailureTexts) {
  struct Case {
    int maxAuthTries;
    int allowed;  // failed attempts answered before the server gives up; 0: no limit
  };
  for (Case c : {Case{2, 2}, Case{0, 6}, Case{-1, 0}}) {
    auto server = Start(c.maxAuthTries);
    Client client(server->Port());
    ASSERT_TRUE(client.Connect());
    int attempts = c.allowed > 0 ? c.allowed : 10;
    for (int i = 1; i <= attempts; ++i) {
      int rc = client.Password("wrong");
      if (c.allowed > 0 && i == c.allowed) {
        // The last answer may be the failure or the connection's end, depending on timing.
        EXPECT_NE(rc, SSH_AUTH_SUCCESS);
      } else {
        ASSERT_EQ(rc, SSH_AUTH_DENIED) << "attempt " << i << " of limit " << c.maxAuthTries;
      }
    }
    if (c.allowed > 0) {
      EXPECT_NE(client.Password(kPassword), SSH_AUTH_SUCCESS);
      auto outcomes = server->WaitOutcomes(1);
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_NE(outcomes[0].handshake.Message().find("too many authentication failures"), std::string::npos);
      EXPECT_NE(outcomes[0].handshake.Message().find("wrong password for alice"), std::string::npos)
          << outcomes[0].handshake.Message();
    } else {
      EXPECT_EQ(client.Password(kPassword), SSH_AUTH_SUCCESS);
    }
  }
}

TEST_F(ServerConnTest, PeerLeavingDuringLoginIsAHandshakeErrorWithTheTexts) {
  auto server = Start();
  {
    Client client(server->Port(), "bob");
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Password("nope"), SSH_AUTH_DENIED);
    ssh_silent_disconnect(client.Session());
  }
  auto outcomes = server->WaitOutcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_NE(outcomes[0].handshake.Message().find("wrong password for bob"), std::string::npos)
      << outcomes[0].handshake.Message();
}

TEST_F(ServerConnTest, EchoTaskCarriesDataBothWaysAndSendsExitStatusAfterEndOfData) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr channel(client->OpenSubsystem("echo"));
  ASSERT_TRUE(channel) << client->Error();
  // Far more than both windows and both queues: flow control must hold in both directions.
  auto data = RandomBytes(24 * 1024 * 1024, 1);
  EXPECT_TRUE(Client::Exchange(channel.get(), data) == data);
  EXPECT_EQ(ssh_channel_get_exit_status(channel.get()), static_cast<int>(kEchoExitStatus));
  EXPECT_TRUE(ssh_channel_is_eof(channel.get()));
  channel.reset();
  client->Hangup();
  auto outcomes = server->WaitOutcomes(1);
  EXPECT_TRUE(outcomes[0].served.Is(EndOfStream())) << outcomes[0].served.Message();
}

// Written one by one, each 32 KiB READ reply (32,781 bytes) would go as an SSH packet of the
// client's packet size and a short one: twice the packets for both sides to process.
TEST_F(ServerConnTest, PacketsWrittenInARowFillWholeSshPackets) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr channel(client->OpenSubsystem("replies"));
  ASSERT_TRUE(channel) << client->Error();
  struct Received {
    std::vector<size_t> messages;  // the size of each data message
    std::vector<uint8_t> bytes;
  } received;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &received;
  callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) -> int {
    auto* r = static_cast<Received*>(self);
    r->messages.push_back(len);
    r->bytes.insert(r->bytes.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
    return static_cast<int>(len);
  };
  ssh_callbacks_init(&callbacks);
  ASSERT_EQ(ssh_set_channel_callbacks(channel.get(), &callbacks), SSH_OK);
  for (int i = 0; i < 1000 && !ssh_channel_is_eof(channel.get()) && !ssh_channel_is_closed(channel.get()); ++i) {
    ASSERT_NE(ssh_channel_poll_timeout(channel.get(), 100, 0), SSH_ERROR);
  }
  ASSERT_EQ(received.bytes.size(), kReplies * kReplySize);
  for (size_t i = 0; i < kReplies; ++i) {
    EXPECT_EQ(received.bytes[i * kReplySize], i);
    EXPECT_EQ(received.bytes[(i + 1) * kReplySize - 1], i);
  }
  // Whole SSH packets but for one short one where a chunk of writes ends (and where the window
  // ran out): 17 or so, where the replies one by one made 32.
  EXPECT_LT(received.messages.size(), kReplies * 3 / 2);
}

// What a client may send unacknowledged decides an upload's speed over a long round trip:
// libssh by itself grants 1.28 MB at most, OpenSSH's server 2 MiB.
TEST_F(ServerConnTest, AnUploadIsGrantedAWindowBeyondOpenSshs) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr channel(client->OpenSubsystem("sink"));
  ASSERT_TRUE(channel) << client->Error();
  const auto data = RandomBytes(1 << 20, 3);
  uint32_t widest = 0;
  // The client sees the server's grants as it takes in its packets, which its writes do.
  for (int i = 0; i < 16; ++i) {
    for (size_t sent = 0; sent < data.size();) {
      const int n = ssh_channel_write(channel.get(), data.data() + sent, 32768);
      ASSERT_GT(n, 0) << client->Error();
      sent += static_cast<size_t>(n);
      widest = std::max(widest, ssh_channel_window_size(channel.get()));
    }
  }
  EXPECT_GT(widest, 2u << 20);
  ASSERT_EQ(ssh_channel_send_eof(channel.get()), SSH_OK);
  char buf[16];
  EXPECT_EQ(ssh_channel_read(channel.get(), buf, sizeof buf, 0), 0);
}

TEST_F(ServerConnTest, RefusedExecAndShellLeaveTheChannelOpenForASubsystem) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr channel(ssh_channel_new(client->Session()));
  ASSERT_EQ(ssh_channel_open_session(channel.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_request_env(channel.get(), "LANG", "C"), SSH_OK);
  EXPECT_EQ(ssh_channel_request_exec(channel.get(), "id"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_shell(channel.get()), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_pty(channel.get()), SSH_ERROR);
  ASSERT_EQ(ssh_channel_request_subsystem(channel.get(), "echo"), SSH_OK);
  std::vector<uint8_t> hello = {'h', 'i'};
  EXPECT_EQ(Client::Exchange(channel.get(), hello), hello);
  EXPECT_TRUE(seen_.Has("env LANG=C"));
  EXPECT_TRUE(seen_.Has("request exec"));
  EXPECT_TRUE(seen_.Has("request shell"));
  EXPECT_TRUE(seen_.Has("request pty-req"));
}

TEST_F(ServerConnTest, AnotherSubsystemIsRefusedAndItsChannelClosed) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr channel(ssh_channel_new(client->Session()));
  ASSERT_EQ(ssh_channel_open_session(channel.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_request_subsystem(channel.get(), "ECHO"), SSH_ERROR);
  char buf[16];
  EXPECT_EQ(ssh_channel_read(channel.get(), buf, sizeof(buf), 0), 0);
  EXPECT_TRUE(ssh_channel_is_closed(channel.get()) || ssh_channel_is_eof(channel.get()));
  // The connection goes on: a new channel works.
  ChannelPtr echo(client->OpenSubsystem("echo"));
  ASSERT_TRUE(echo);
  std::vector<uint8_t> data = {1, 2, 3};
  EXPECT_EQ(Client::Exchange(echo.get(), data), data);
}

TEST_F(ServerConnTest, ForwardingChannelAndGlobalRequestsAreRefused) {
  auto server = Start();
  auto client = LoggedIn(server->Port());
  ChannelPtr forward(ssh_channel_new(client->Session()));
  EXPECT_NE(ssh_channel_open_forward(forward.get(), "127.0.0.1", 22, "127.0.0.1", 4000), SSH_OK);
  int boundPort = 0;
  EXPECT_NE(ssh_channel_listen_forward(client->Session(), "127.0.0.1", 0, &boundPort), SSH_OK);
  EXPECT_EQ(ssh_send_keepalive(client->Session()), SSH_OK);
  // The connection still works, and the server has seen the keep-alive before this channel.
  ChannelPtr echo(client->OpenSubsystem("echo"));
  ASSERT_TRUE(echo);
  EXPECT_TRUE(seen_.Has("open direct-tcpip"));
  EXPECT_TRUE(seen_.Has("global tcpip-forward"));
  EXPECT_TRUE(seen_.Has("global keepalive@openssh.com"));
}

TEST_F(ServerConnTest, DisconnectMessageIsNotAnEndOfStream) {
  auto server = Start();
  {
    auto client = LoggedIn(server->Port());
    ssh_disconnect(client->Session());
  }
  auto outcomes = server->WaitOutcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].served.Is(EndOfStream()));
  EXPECT_NE(outcomes[0].served.Message().find("SSH_MSG_DISCONNECT"), std::string::npos)
      << outcomes[0].served.Message();
}

TEST_F(ServerConnTest, ConnectionLostMidTransferEndsTheTask) {
  auto server = Start();
  {
    auto client = LoggedIn(server->Port());
    ChannelPtr channel(client->OpenSubsystem("echo"));
    ASSERT_TRUE(channel);
    auto data = RandomBytes(4 * 1024 * 1024, 2);
    // Writes without reading: the server's queues fill and its task waits to write.
    for (size_t sent = 0; sent < data.size();) {
      int w = ssh_channel_write(channel.get(), data.data() + sent, 32768);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
      if (sent >= 2 * 1024 * 1024) break;
    }
    ssh_silent_disconnect(client->Session());
    channel.release();  // freed with the session
  }
  auto outcomes = server->WaitOutcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(seen_.Has("echo ended"));
}

// A task that its stream's failure cannot end does not hold its connection: the connection
// ends, its socket closed, once the client has gone; the task ends later on its own.
TEST_F(ServerConnTest, ATaskTheSystemHoldsDoesNotHoldItsConnection) {
  auto server = Start();
  {
    auto client = LoggedIn(server->Port());
    ChannelPtr channel(client->OpenSubsystem("stuck"));
    ASSERT_TRUE(channel);
    for (int i = 0; i < 100 && !seen_.Has("stuck started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(seen_.Has("stuck started"));
    ssh_silent_disconnect(client->Session());
    channel.release();  // freed with the session
  }
  auto outcomes = server->WaitOutcomes(1);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(seen_.Has("stuck ended"));
  EchoChannel::stuckReleased.Open();
  for (int i = 0; i < 250 && !seen_.Has("stuck ended"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(seen_.Has("stuck ended"));
  // Its outcome goes nowhere: the connection is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(ServerConnTest, SeveralSessionsTransferAtOnce) {
  auto server = Start();
  constexpr int kClients = 4;
  std::atomic<int> intact = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto client = LoggedIn(server->Port());
      std::vector<ChannelPtr> channels;
      // Two channels per connection, used one after the other.
      for (int round = 0; round < 2; ++round) {
        ChannelPtr channel(client->OpenSubsystem("echo"));
        if (!channel) return;
        auto data = RandomBytes(3 * 1024 * 1024, 10 + i * 2 + round);
        if (Client::Exchange(channel.get(), data) == data &&
            ssh_channel_get_exit_status(channel.get()) == static_cast<int>(kEchoExitStatus)) {
          ++intact;
        }
      }
      client->Hangup();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), 2 * kClients);
  auto outcomes = server->WaitOutcomes(kClients);
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kClients));
  for (const auto& o : outcomes) EXPECT_TRUE(o.served.Is(EndOfStream())) << o.served.Message();
}

}  // namespace
}  // namespace corvane::ssh
