#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "sftp/fd_stream.h"
#include "sftp/protocol.h"
#include "sftp/server.h"
#include "sftp/wire.h"
#include "support/temp_dir.h"

namespace corvane::sftp::testing {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// A reply as the client sees it: the type and the body after the type byte.
struct Reply {
  uint8_t type = 0;
  std::vector<uint8_t> body;

  WireReader Reader() const { return WireReader(body); }
  uint32_t Id() const { return GetU32(body.data()); }
  // STATUS: code and message.
  uint32_t Code() const { return GetU32(body.data() + 4); }
  std::string Message() const {
    WireReader r{std::span<const uint8_t>(body).subspan(8)};
    std::string msg;
    r.String(msg);
    return msg;
  }
  // HANDLE: the handle text.
  std::string Handle() const {
    WireReader r{std::span<const uint8_t>(body).subspan(4)};
    std::string h;
    r.String(h);
    return h;
  }
  // DATA: the bytes.
  std::string Data() const {
    WireReader r{std::span<const uint8_t>(body).subspan(4)};
    std::string d;
    r.String(d);
    return d;
  }
  // ATTRS: the permissions value (of the full attribute block the server sends).
  uint32_t Permissions() const;
  // NAME: the (name, long name) pairs; attribute blocks are skipped.
  std::vector<std::pair<std::string, std::string>> Names() const;
};

// One server session over a socketpair, driven with raw packets from the test's end.
class RawSession {
 public:
  explicit RawSession(std::vector<ServerOption> options = {}) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    stream_.emplace(fds[1], fds[1], true);
    options.push_back(WithDebug([this](std::string_view line) { debug_.append(line); }));
    auto server = NewServer(*stream_, std::move(options));
    EXPECT_TRUE(server.Ok()) << server.Error().Message();
    server_ = std::move(server).Value();
    // Like the session layer, close the stream once the server is done with it.
    thread_ = std::thread([this] {
      served_ = server_->Serve();
      stream_->Close();
    });
  }
  ~RawSession() {
    EndClient();
    if (thread_.joinable()) thread_.join();
  }

  // Sends type and body as one packet.
  void Send(uint8_t type, std::string_view body) { SendRaw(Frame(type, body)); }
  void SendRaw(std::string_view bytes) { ASSERT_EQ(write(client_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  static std::string Frame(uint8_t type, std::string_view body) {
    std::string out(5, '\0');
    PutU32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(body.size() + 1));
    out[4] = static_cast<char>(type);
    out.append(body);
    return out;
  }

  // The next reply; nothing when the server ended the stream.
  std::optional<Reply> Receive();
  // Sends a request and returns its reply, which must come.
  Reply Call(uint8_t type, std::string_view body);
  // OPENs path with pflags and no attributes; the handle, or "" (a test failure) when refused.
  std::string Open(const std::string& path, uint32_t pflags);

  // Ends the client's side and waits for Serve to return; its result.
  Error Finish() {
    EndClient();
    if (thread_.joinable()) thread_.join();
    return served_;
  }
  const std::string& DebugText() const { return debug_; }

 private:
  void EndClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  bool ReadFull(void* out, size_t n);

  int client_ = -1;
  std::optional<FdStream> stream_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error served_;
  std::string debug_;
};

// Request bodies, built with the protocol's primitives.
class Body : public std::string {
 public:
  Body& U32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    append(reinterpret_cast<char*>(b), 4);
    return *this;
  }
  Body& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Body& Str(std::string_view v) {
    U32(static_cast<uint32_t>(v.size()));
    append(v);
    return *this;
  }
  Body& Raw(std::string_view v) {
    append(v);
    return *this;
  }
};

}  // namespace corvane::sftp::testing
