#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sftp/stream.h"
#include "sftp/transfer.h"

namespace corvane::sftp {

// Receives the server's diagnostic lines, one call per line (the line feed included).
// An empty DebugWriter discards them.
using DebugWriter = std::function<void(std::string_view)>;

// Told of every request a session answers, for request metrics; called from the session's
// threads, several at once, so it must not block.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // req was answered with reply, which took latency from the start of its execution (0 for a
  // request answered at once without being executed). closedHandle: a CLOSE that took its
  // handle out of the table.
  virtual void Answered(const Request& req, const Packet& reply, std::chrono::nanoseconds latency,
                        bool closedHandle) = 0;
  // The session ended with handles still open; they are closed now.
  virtual void ClosedLeftOpen(size_t handles) = 0;
};

// What the options of NewServer set before the server starts.
struct ServerSettings {
  // Set: every path a request names is confined to this directory; a relative root is taken
  // from the process's working directory when NewServer runs. Set but empty: every request
  // that names a path is refused, so an account without a root never gets the whole disk.
  std::optional<std::string> root;
  DebugWriter debug;
  TransferObserver transfers;  // empty: no transfer records are made
  std::shared_ptr<RequestObserver> requests;  // null: requests are not observed
};

// One setting of NewServer; a failing option makes NewServer fail with its error.
using ServerOption = std::function<Error(ServerSettings&)>;

// Confines the server to root (see ServerSettings::root).
ServerOption RootDirectory(std::string root);
// Sends the server's diagnostic lines to writer.
ServerOption WithDebug(DebugWriter writer);
// Gives observer a record of each finished file operation (see Transfer): an upload or
// download when its handle is closed, or when the session ends with it open.
ServerOption WithTransferLog(TransferObserver observer);
// Tells observer of every request answered and of the handles left open (see RequestObserver).
ServerOption WithRequestObserver(std::shared_ptr<RequestObserver> observer);

// The error Serve returns when the peer ended the stream (Read returned 0); its text is "EOF".
// Recognise it with err.Is(EndOfStream()).
const Error& EndOfStream();

// The error Serve returns when the session rested (see Serve); recognise it with
// err.Is(Resting()).
const Error& Resting();

class Session;

// The SFTP version 3 file server of one session over one byte stream.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves requests until reading the stream fails, then waits for the requests in progress,
  // closes the files the client left open and returns the error that ended reading:
  // EndOfStream() when the peer closed the stream. A packet the server cannot decode, or one
  // announced longer than 262,144 + 1,024 bytes, ends the session too: the stream is closed and
  // that failure returned. Never returns success.
  //
  // A session may also rest: when nothing is in progress and the stream has had nothing to read
  // for a second (as the stream's WaitReadable tells), Serve returns Resting() with none of the
  // server's threads running and its buffers freed. Call Serve again, on any thread, to go on,
  // typically once the stream has something to read. After any other return, do not call it
  // again. When Serve returns, no thread of the server is running.
  Error Serve();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(Stream& stream, std::vector<ServerOption> options);
  explicit Server(std::unique_ptr<Session> session);

  std::unique_ptr<Session> session_;
};

// Makes a server on stream, which must outlive it, applying the options in order. Fails only
// when an option fails, or a relative root cannot be made absolute.
Result<std::unique_ptr<Server>> NewServer(Stream& stream, std::vector<ServerOption> options);

template <std::convertible_to<ServerOption>... Options>
Result<std::unique_ptr<Server>> NewServer(Stream& stream, Options... options) {
  return NewServer(stream, std::vector<ServerOption>{ServerOption(std::move(options))...});
}

}  // namespace corvane::sftp
