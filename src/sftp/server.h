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
#include "sftp/permissions.h"
#include "sftp/protocol.h"
#include "sftp/quota.h"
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
  // The account's user name: "~" followed by it, as the home-directory and expand-path
  // requests name homes, is the root (as "~" alone is); any other name has none.
  std::string account;
  uint32_t maxReadLength = kMaxReadLength;  // the most data one READ returns
  std::optional<Permissions> permissions;    // none: every right everywhere in the root
  std::shared_ptr<Quota> quota;              // null: no quota
  bool atomicUploads = false;                // see WithAtomicUploads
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
// Names the account the session serves (see ServerSettings::account).
ServerOption WithAccount(std::string name);
// Lets one READ return up to length bytes, announced to clients by limits@openssh.com; fails
// unless length is between 32,768 (the default) and 261,120.
ServerOption WithMaxReadLength(uint32_t length);
// Limits what the account may do, folder by folder (see Access).
ServerOption WithPermissions(Permissions permissions);
// Counts the account's files against quota, which its other sessions share.
ServerOption WithQuota(std::shared_ptr<Quota> quota);
// Writes each upload that makes or truncates a file under a hidden name, which takes the final
// name when the upload is closed whole and is removed when it is not (see StagedUpload). A file
// opened without TRUNC (a resumed, appended or random-access upload) is written in place.
ServerOption WithAtomicUploads();
// Tells observer of every request answered and of the handles left open (see RequestObserver).
ServerOption WithRequestObserver(std::shared_ptr<RequestObserver> observer);

// The error Serve returns when the peer ended the stream (Read returned 0); its text is "EOF".
// Recognise it with err.Is(EndOfStream()).
const Error& EndOfStream();

// The error Serve returns when the session rested (see Serve); recognise it with
// err.Is(Resting()).
const Error& Resting();
// The error ServeAvailable returns when the session must go on in Serve.
const Error& WouldWait();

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
  // A session may also rest: when nothing is in progress and the stream has nothing to read
  // (as its WaitReadable tells: at once for a session that started no worker thread, after a
  // second otherwise), Serve returns Resting() with none of the server's threads running and its
  // buffers freed. Go on with ServeAvailable or Serve, on any thread, typically once the stream
  // has something to read. After any other return, call neither again. When Serve returns, no
  // thread of the server is running.
  Error Serve();

  // Serves the request the stream has now, on the calling thread, without waiting for the
  // stream or for anything else: for a thread that must not wait, such as the one that owns the
  // connection, and a client that sends one request at a time. Returns Resting() once it is
  // served and nothing more is there, WouldWait() when going on would mean waiting (part of a
  // packet, a packet larger than 64 KiB, a stream that cannot read without waiting or has
  // ended, replies the client has not taken) or when further requests are there already:
  // then call Serve on a thread that may wait. A request that cannot be decoded ends the session
  // as in Serve. Call it only after Serve or ServeAvailable returned Resting().
  Error ServeAvailable();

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
