#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "sftp/request.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// A packet announced longer than the server accepts; the session ends before anything is
// allocated for it.
const Error& ErrPacketTooLong();

// Cuts the stream into packets. Small packets are read ahead in bulk and handed out as views
// of the read-ahead buffer; a large packet (a WRITE, typically) gets a buffer of its own that
// the rest of its body is read into directly, so its data is not copied again.
class PacketReader {
 public:
  explicit PacketReader(Stream& stream);

  // Reads the next packet. The body stays valid until the next call. Errors: the stream's own,
  // EndOfStream() when it ended between packets, "unexpected EOF" inside one, a framing error
  // for the length 0, ErrPacketTooLong().
  Error Next(uint8_t& type, PacketBody& body);

  // True when bytes of a further packet have been read ahead.
  bool HasBuffered() const { return end_ > start_; }

  // Reads ahead what the stream has without waiting (ReadAvailable), and says whether a whole
  // packet is then buffered, so that Next will not read; false for a packet too large for the
  // read-ahead buffer. An error from the stream.
  Result<bool> WholePacketAvailable();

  // Frees the buffers while nothing is buffered, for a session that rests; the next read makes
  // them again.
  void Rest();

 private:
  size_t Buffered() const { return end_ - start_; }
  // Reads until at least n bytes are buffered. atBoundary: the stream may end here cleanly.
  Error Fill(size_t n, bool atBoundary);

  Stream& stream_;
  // Read-ahead, made without zeroing: only the bytes read into it become resident, which
  // matters to a session that reads little and rests.
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
  std::vector<uint8_t> own_;  // body of the current large packet
  bool lastWasLarge_ = false;
};

}  // namespace corvane::sftp
