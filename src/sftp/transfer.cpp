#include "sftp/transfer.h"

#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::sftp {
namespace {

// "ok" for a STATUS reply with code OK, else its message.
std::string ResultOf(const Packet& reply) {
  constexpr size_t kHeader = 4 + 1 + 4;  // length, type, id
  if (reply.size() < kHeader || reply[4] != kFxpStatus) return "unexpected reply";
  WireReader r(std::span<const uint8_t>(reply).subspan(kHeader));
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

std::optional<Transfer> TransferOf(const Request& req, const OpenFile* file, const Packet& reply,
                                   Clock::time_point started, Clock::time_point now) {
  Transfer t;
  switch (req.type) {
    case kFxpClose:
      return file ? FileTransfer(*file, ResultOf(reply), now) : std::nullopt;
    case kFxpRemove:
      t = PathOperation("remove", req.path);
      break;
    case kFxpRmdir:
      t = PathOperation("rmdir", req.path);
      break;
    case kFxpMkdir:
      t = PathOperation("mkdir", req.path);
      break;
    case kFxpRename:
      t = PathOperation("rename", req.path, req.path2);
      break;
    case kFxpSymlink:
      t = PathOperation("symlink", req.path2, req.path);
      break;
    case kFxpSetstat:
      t = PathOperation("setstat", req.path);
      break;
    case kFxpFsetstat:
      if (!file) return std::nullopt;
      t = PathOperation("setstat", file->Name());
      break;
    case kFxpExtended:
      if (req.extension != Extension::kPosixRename) return std::nullopt;
      t = PathOperation("rename", req.path, req.path2);
      break;
    default:
      return std::nullopt;
  }
  t.duration = now - started;
  t.result = ResultOf(reply);
  return t;
}

std::optional<Transfer> LeftOpen(const OpenFile& file, Clock::time_point now) {
  return FileTransfer(file, "left open when the session ended", now);
}

}  // namespace corvane::sftp
