#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sftp/handles.h"
#include "sftp/request.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// One finished file operation, as a transfer log records it.
struct Transfer {
  // "upload", "download", "remove", "rename", "mkdir", "rmdir", "symlink" or "setstat".
  const char* operation = "";
  std::string path;    // the file or folder; symlink: the link made
  std::string to;      // rename: the new path; symlink: the link's target; empty for the others
  uint64_t bytes = 0;  // upload: bytes written; download: bytes read; 0 for the others
  // From the request to its reply; upload and download: from the OPEN to the CLOSE.
  std::chrono::nanoseconds duration{};
  std::string result;  // "ok", or the failure's message as the client got it
};

// Receives each record; called from the session's worker threads, several at once.
using TransferObserver = std::function<void(const Transfer&)>;

using Clock = std::chrono::steady_clock;

// The record of a request that the session answered with reply, as its row's Logged says: a
// path operation, or the CLOSE of a file (file: the handle's file as it was before the request,
// found when NeedsFileFirst), or an OPEN the account's rules refused (as the upload or download
// it would have been, with the reason). None for the requests a transfer log leaves out (reads,
// writes, listings, ...) and for a handle that named no file.
std::optional<Transfer> TransferOf(const Request& req, const OpenFile* file, const Packet& reply,
                                   Clock::time_point started, Clock::time_point now);

// The record of a file that was still open when its session ended.
std::optional<Transfer> LeftOpen(const OpenFile& file, Clock::time_point now);

}  // namespace corvane::sftp
