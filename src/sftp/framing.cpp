#include "sftp/framing.h"

#include <algorithm>
#include <cstring>

#include "sftp/protocol.h"
#include "sftp/server.h"
#include "sftp/wire.h"

namespace corvane::sftp {
namespace {

// Read-ahead buffer. Packets up to this size come from it.
constexpr size_t kReadAhead = 64 * 1024;
// Right after a large packet the next one is probably large too: read little ahead, so that
// most of its body goes straight into its own buffer instead of being copied there.
constexpr size_t kReadAheadAfterLarge = 1024;

Error UnexpectedEof() { return Error("unexpected EOF"); }

}  // namespace

const Error& ErrPacketTooLong() {
  static const Error kErr("packet too long");
  return kErr;
}

PacketReader::PacketReader(Stream& stream) : stream_(stream) {}

void PacketReader::Rest() {
  if (HasBuffered()) return;
  start_ = end_ = 0;
  buf_.reset();
  std::vector<uint8_t>().swap(own_);
}

Result<bool> PacketReader::WholePacketAvailable() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  if (start_ > 0) {  // room at the back for a packet that starts here
    std::memmove(buf_.get(), buf_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < kReadAhead) {
    Result<size_t> got = stream_.ReadAvailable(std::span(buf_.get() + end_, kReadAhead - end_));
    if (!got.Ok()) return got.Error();
    if (got.Value() == 0) break;
    end_ += got.Value();
  }
  return Buffered() >= 4 && Buffered() - 4 >= GetU32(buf_.get() + start_);
}

Error PacketReader::Fill(size_t n, bool atBoundary) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  if (kReadAhead - start_ < n) {  // make room at the back
    std::memmove(buf_.get(), buf_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (Buffered() < n) {
    size_t room = kReadAhead - end_;
    if (lastWasLarge_) room = std::max(std::min(room, kReadAheadAfterLarge), n - Buffered());
    Result<size_t> got = stream_.Read(std::span(buf_.get() + end_, room));
    if (!got.Ok()) return got.Error();
    if (got.Value() == 0) return atBoundary && Buffered() == 0 ? EndOfStream() : UnexpectedEof();
    end_ += got.Value();
  }
  return Error();
}

Error PacketReader::Next(uint8_t& type, PacketBody& body) {
  if (Error err = Fill(4, true)) return err;
  const uint32_t length = GetU32(buf_.get() + start_);
  if (length == 0) return Error("packet without a type byte");
  if (length > kMaxPacketLength) return ErrPacketTooLong();
  start_ += 4;

  const bool large = length > kReadAheadAfterLarge;
  lastWasLarge_ = large;
  if (large && length > Buffered()) {
    // Take what is buffered and read the rest straight into the packet's own buffer.
    own_.resize(length);
    size_t have = Buffered();
    std::memcpy(own_.data(), buf_.get() + start_, have);
    start_ = end_ = 0;
    while (have < length) {
      Result<size_t> got = stream_.ReadAtLeast(std::span(own_.data() + have, length - have), length - have);
      if (!got.Ok()) return got.Error();
      if (got.Value() == 0) return UnexpectedEof();
      have += got.Value();
    }
    type = own_[0];
    body = PacketBody{std::span<const uint8_t>(own_).subspan(1), &own_};
    return Error();
  }
  if (Error err = Fill(length, false)) return err;
  type = buf_[start_];
  body = PacketBody{std::span<const uint8_t>(buf_.get() + start_ + 1, length - 1), nullptr};
  start_ += length;
  return Error();
}

}  // namespace corvane::sftp
