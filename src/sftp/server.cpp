#include "sftp/server.h"

#include <chrono>

#include "formatter/util/format.h"
#include "sftp/framing.h"
#include "sftp/handlers.h"
#include "sftp/handles.h"
#include "sftp/kinds.h"
#include "sftp/ordering.h"
#include "sftp/path.h"
#include "sftp/placement.h"
#include "sftp/protocol.h"
#include "sftp/status.h"

namespace corvane::sftp {

// One session: the serving loop reads and decodes requests and passes them on; the pipeline's
// workers check each against the root, execute it and hand its reply to the controller.
class Session {
 public:
  Session(Stream& stream, Confinement confinement, ServerSettings settings)
      : stream_(stream),
        confinement_(std::move(confinement)),
        debug_(std::move(settings.debug)),
        transfers_(std::move(settings.transfers)),
        requests_(std::move(settings.requests)),
        files_{{},
               Resolver(confinement_.Root()),
               std::move(settings.account),
               settings.maxReadLength,
               Access(confinement_.Root(), std::move(settings.permissions)),
               std::move(settings.quota),
               settings.atomicUploads},
        replies_(stream),
        pipeline_(
            replies_, [this](Request& req) { return Handle(req); },
            [this](Request& req) { return HandleIfCached(req); },
            [this](const Request& req) { return FootprintOf(req, [this](const std::string& handle) { return FileOf(handle); }); }),
        reader_(stream) {}

  Error Serve();
  Error ServeAvailable();

 private:
  // Reads, decodes and passes on the next request; false once the session has to end, with
  // the reason in ended. here: run it on this thread, now.
  bool Take(bool here, Error& ended);
  // Ends the session: waits for the requests in progress and closes the files left open.
  Error End(Error ended);
  Packet Handle(Request& req);
  Packet Execute(Request& req);
  std::optional<Packet> HandleIfCached(Request& req);
  std::optional<HandleFile> FileOf(const std::string& handle) const;
  void CloseLeftOpenFiles();

  Stream& stream_;
  const Confinement confinement_;
  const DebugWriter debug_;
  const TransferObserver transfers_;
  const std::shared_ptr<RequestObserver> requests_;
  Files files_;
  ReplyController replies_;
  RequestPipeline pipeline_;
  PacketReader reader_;
  uint32_t order_ = 0;  // order number of the latest request
  bool ended_ = false;
};

// How long a session with nothing in progress waits for the client before it rests.
constexpr std::chrono::seconds kRestAfter{1};
// A burst of this many requests, and how long its thread then waits for the next one.
constexpr size_t kBurst = 4;
constexpr std::chrono::milliseconds kLingerAfterBurst{10};

Packet Session::Handle(Request& req) {
  if (!transfers_ && !requests_) return Execute(req);
  const Clock::time_point started = Clock::now();
  std::shared_ptr<OpenFile> file =
      NeedsFileFirst(*req.kind, transfers_ != nullptr) ? files_.handles.Find(req.handle) : nullptr;
  Packet reply = Execute(req);
  if (reply.empty()) return reply;  // a slice done, more to come: the request is not answered yet
  const Clock::time_point now = Clock::now();
  if (transfers_) {
    if (std::optional<Transfer> t = TransferOf(req, file.get(), reply, started, now)) transfers_(*t);
  }
  if (requests_) requests_->Answered(req, reply, now - started, req.kind->closesHandle && file);
  return reply;
}

Packet Session::Execute(Request& req) {
  if (std::optional<Packet> answer = confinement_.Check(req)) return std::move(*answer);
  return ExecuteRequest(files_, req);
}

std::optional<Packet> Session::HandleIfCached(Request& req) {
  const Clock::time_point started = requests_ ? Clock::now() : Clock::time_point();
  std::optional<Packet> answer = confinement_.Check(req);
  if (!answer) answer = TryReadCached(files_, req);
  if (answer && requests_) requests_->Answered(req, *answer, Clock::now() - started, false);
  return answer;
}

std::optional<HandleFile> Session::FileOf(const std::string& handle) const {
  std::shared_ptr<OpenFile> file = files_.handles.Find(handle);
  if (!file) return std::nullopt;
  return file->File();
}

bool Session::Take(bool here, Error& ended) {
  uint8_t type;
  PacketBody body;
  if (Error err = reader_.Next(type, body)) {
    // Past a length the server refuses, the stream cannot be followed any further.
    if (err.Is(ErrPacketTooLong())) stream_.Close();
    ended = err;
    return false;
  }
  Request req;
  if (Error err = DecodeRequest(type, body, req)) {
    if (err.Is(ErrUnknownExtendedPacket())) {
      // Answered at once; the request never enters the ordering.
      Packet reply = StatusPacket(req.id, kFxOpUnsupported, StatusText(kFxOpUnsupported));
      if (requests_) requests_->Answered(req, reply, std::chrono::nanoseconds(0), false);
      err = replies_.WriteNow(std::move(reply));
      if (!err) return true;
    }
    stream_.Close();
    ended = err;
    return false;
  }
  req.order = ++order_;
  if (here) {
    pipeline_.RunHere(req);
  } else {
    pipeline_.Submit(std::move(req), reader_.HasBuffered());
  }
  return true;
}

Error Session::End(Error ended) {
  ended_ = true;
  pipeline_.Finish();
  CloseLeftOpenFiles();
  return ended;
}

Error Session::Serve() {
  if (ended_) return Error("sftp server: Serve called after the session ended");
  Error ended;
  size_t burst = 0;  // requests taken since the client was last found quiet
  for (;;) {
    // Between requests, with nothing in progress, a quiet client lets the session rest: at once
    // when it has needed no worker, as the next request can then be served where it arrives.
    // But a client that sends requests in bursts (a download's READs) keeps this thread a
    // little: the connection's thread serves only the first of a burst, and a thread for the
    // rest of each burst would cost more than the requests.
    if (!reader_.HasBuffered() && pipeline_.Idle()) {
      const std::chrono::milliseconds quiet =
          pipeline_.HasWorkers() ? kRestAfter : burst >= kBurst ? kLingerAfterBurst : std::chrono::milliseconds(0);
      if (!stream_.WaitReadable(quiet)) {
        pipeline_.Finish();
        reader_.Rest();
        return Resting();
      }
      burst = 0;
    }
    if (!Take(false, ended)) return End(ended);
    ++burst;
  }
}

Error Session::ServeAvailable() {
  if (ended_) return Error("sftp server: Serve called after the session ended");
  for (bool first = true;; first = false) {
    Result<bool> whole = reader_.WholePacketAvailable();
    Occupancy now;
    // A request handed on to a worker (the rest of a copy) is waited for in Serve.
    now.pipelineIdle = pipeline_.Idle();
    if (now.pipelineIdle && whole.Ok() && !whole.Value() && !reader_.HasBuffered()) {
      reader_.Rest();
      return Resting();
    }
    // Part of a packet must be waited for.
    if (!whole.Ok() || !whole.Value()) return WouldWait();
    now.repliesUnwritten = replies_.Unwritten() > 0;
    // A request served already in this call: they come several at once.
    if (PlaceOf(nullptr, !first, now) != Where::kConnectionThread) return WouldWait();
    Error ended;
    if (!Take(true, ended)) return End(ended);
  }
}

void Session::CloseLeftOpenFiles() {
  auto left = files_.handles.TakeAll();
  if (requests_ && !left.empty()) requests_->ClosedLeftOpen(left.size());
  for (auto& [handle, file] : left) {
    if (debug_) {
      debug_(formatter::util::Sprintf("sftp server file with handle %q left open: %v\n", handle, file->Name()));
    }
    file->Abandon();
    if (!transfers_) continue;
    if (std::optional<Transfer> t = LeftOpen(*file, Clock::now())) transfers_(*t);
  }
}

const Error& WouldWait() {
  static const Error kWouldWait("sftp server: would wait");
  return kWouldWait;
}

const Error& Resting() {
  static const Error kResting("sftp server: resting");
  return kResting;
}

const Error& EndOfStream() {
  static const Error kEndOfStream("EOF");
  return kEndOfStream;
}

ServerOption RootDirectory(std::string root) {
  return [root = std::move(root)](ServerSettings& s) {
    s.root = root;
    return Error();
  };
}

ServerOption WithDebug(DebugWriter writer) {
  return [writer = std::move(writer)](ServerSettings& s) {
    s.debug = writer;
    return Error();
  };
}

ServerOption WithTransferLog(TransferObserver observer) {
  return [observer = std::move(observer)](ServerSettings& s) {
    s.transfers = observer;
    return Error();
  };
}

ServerOption WithAccount(std::string name) {
  return [name = std::move(name)](ServerSettings& s) {
    s.account = name;
    return Error();
  };
}

ServerOption WithMaxReadLength(uint32_t length) {
  return [length](ServerSettings& s) {
    if (length < kMaxReadLength || length > kMaxReadLengthCeiling) {
      return Error(formatter::util::Sprintf("max read length %d is not between %d and %d", length, kMaxReadLength,
                                            kMaxReadLengthCeiling));
    }
    s.maxReadLength = length;
    return Error();
  };
}

ServerOption WithQuota(std::shared_ptr<Quota> quota) {
  return [quota = std::move(quota)](ServerSettings& s) {
    s.quota = quota;
    return Error();
  };
}

ServerOption WithPermissions(Permissions permissions) {
  return [permissions = std::move(permissions)](ServerSettings& s) {
    s.permissions = permissions;
    return Error();
  };
}

ServerOption WithAtomicUploads() {
  return [](ServerSettings& s) {
    s.atomicUploads = true;
    return Error();
  };
}

ServerOption WithRequestObserver(std::shared_ptr<RequestObserver> observer) {
  return [observer = std::move(observer)](ServerSettings& s) {
    s.requests = observer;
    return Error();
  };
}

Server::Server(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Server::~Server() = default;
Error Server::Serve() { return session_->Serve(); }
Error Server::ServeAvailable() { return session_->ServeAvailable(); }

Result<std::unique_ptr<Server>> NewServer(Stream& stream, std::vector<ServerOption> options) {
  ServerSettings settings;
  for (ServerOption& option : options) {
    if (Error err = option(settings)) return err;
  }
  Result<Confinement> confinement = Confinement::Make(std::move(settings.root));
  if (!confinement.Ok()) return confinement.Error();
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Session>(stream, std::move(confinement).Value(), std::move(settings))));
}

}  // namespace corvane::sftp
