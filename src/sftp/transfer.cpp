/*
 * Turns a finished request, or a file left open at the session's end, into the record a transfer
 * log keeps. TransferOf chooses by the request's row: a refused OPEN, the closing of a file, or a
 * path operation, each with its result read back from the reply packet. FileTransfer serves both
 * TransferOf and LeftOpen, so the two judge a file's direction and byte count alike.
 */
#include "sftp/transfer.h"

#include <iterator>

#include "sftp/kinds.h"
#include "sftp/protocol.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace corvane::sftp {
namespace {

// "ok" for a STATUS reply with code OK, else its message.
std::string ResultOf(const Packet& reply) {
  std::optional<ReplyHeader> header = ReadReplyHeader(reply);
  if (!header || header->type != kFxpStatus) return "unexpected reply";
  WireReader r(header->rest);
  uint32_t code;
  std::string message;
  if (!r.U32(code) || !r.String(message)) return "unexpected reply";
  return code == kFxOk ? "ok" : message;
}

Transfer PathOperation(const char* operation, std::string path, std::string to = "") {
  Transfer t;
  t.operation = operation;
  t.path = std::move(path);
  t.to = std::move(to);
  return t;
}

// Direction follows what was done: a write file with 0 bytes written and 500 read is a download of
// 500, while 10 written and 500 read is an upload of 10. Directories give no record.
std::optional<Transfer> FileTransfer(const OpenFile& file, std::string result, Clock::time_point now) {
  if (file.GetKind() == OpenFile::Kind::kDirectory) return std::nullopt;
  // A file opened for writing is an upload unless the client only read it.
  const bool upload =
      file.BytesWritten() > 0 || (file.GetKind() == OpenFile::Kind::kWriteFile && file.BytesRead() == 0);
  Transfer t = PathOperation(upload ? "upload" : "download", file.Name());
  t.bytes = upload ? file.BytesWritten() : file.BytesRead();
  t.duration = now - file.Opened();
  t.result = std::move(result);
  return t;
}

}  // namespace

// The operations' names in records, by Logged.
constexpr const char* kOperations[] = {"", "", "remove", "rmdir", "mkdir", "rename", "symlink", "setstat"};
// Logged's number is the index, so eight names need kSetstat to be 7. This catches a changed
// count, not two names swapped.
static_assert(std::size(kOperations) == static_cast<size_t>(Logged::kSetstat) + 1);

std::optional<Transfer> TransferOf(const Request& req, const OpenFile* file, const Packet& reply,
                                   Clock::time_point started, Clock::time_point now) {
  const RequestKind& kind = *req.kind;
  // An upload or download the account's rules refused is logged with the reason, as the
  // transfer it would have been.
  if (req.type == kFxpOpen && RuleRefusalOf(reply) != RuleRefusal::kNone) {
    // Built from the request alone, and bytes stays 0. An OPEN for both reading and writing counts
    // as an upload.
    Transfer t = PathOperation(req.pflags & kOpenWrite ? "upload" : "download", req.path);
    t.duration = now - started;
    t.result = ResultOf(reply);
    return t;
  }
  if (kind.logged == Logged::kNotLogged) return std::nullopt;
  // The duration runs from the file's opening, so started is not used here.
  if (kind.logged == Logged::kTransfer) return file ? FileTransfer(*file, ResultOf(reply), now) : std::nullopt;
  const char* operation = kOperations[static_cast<size_t>(kind.logged)];
  Transfer t;
  switch (kind.paths) {
    case Paths::kNone:
      // The request carries only a handle, so without its file there is no path to record.
      if (!file) return std::nullopt;
      t = PathOperation(operation, file->Name());
      break;
    case Paths::kTwo:
      t = PathOperation(operation, req.path, req.path2);
      break;
    case Paths::kLinkTarget:
      // Here path2 is the link and path its target, so they are swapped to put the link first.
      t = PathOperation(operation, req.path2, req.path);
      break;
    case Paths::kOne:
    case Paths::kOneAnswered:
    case Paths::kOneStat:
      t = PathOperation(operation, req.path);
      break;
  }
  t.duration = now - started;
  t.result = ResultOf(reply);
  return t;
}

// No reply exists to read a result from, so a fixed text stands in.
std::optional<Transfer> LeftOpen(const OpenFile& file, Clock::time_point now) {
  return FileTransfer(file, "left open when the session ended", now);
}

}  // namespace corvane::sftp
