/*
 * Decodes and builds the big-endian fields of SFTP packets. WireReader shortens its view from the
 * front only after a field has passed its length check, so a failed getter consumes nothing.
 * PacketBuilder appends to one buffer, and Finish must come last because the length is known only
 * then.
 */
#include "sftp/wire.h"

namespace corvane::sftp {

const Error& ErrShortPacket() {
  static const Error kErr("packet too short");
  return kErr;
}

bool WireReader::U32(uint32_t& out) {
  if (rest_.size() < 4) return false;
  out = GetU32(rest_.data());
  rest_ = rest_.subspan(4);
  return true;
}

bool WireReader::U64(uint64_t& out) {
  if (rest_.size() < 8) return false;
  out = (uint64_t{GetU32(rest_.data())} << 32) | GetU32(rest_.data() + 4);
  rest_ = rest_.subspan(8);
  return true;
}

bool WireReader::String(std::string& out) {
  if (rest_.size() < 4) return false;
  uint32_t n = GetU32(rest_.data());
  // At least 4 bytes remain here, so the subtraction cannot wrap.
  if (n > rest_.size() - 4) return false;
  out.assign(reinterpret_cast<const char*>(rest_.data() + 4), n);
  rest_ = rest_.subspan(4 + size_t{n});
  return true;
}

bool WireReader::Bytes(size_t n, std::span<const uint8_t>& out) {
  if (n > rest_.size()) return false;
  out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return true;
}

std::optional<ReplyHeader> ReadReplyHeader(std::span<const uint8_t> packet) {
  constexpr size_t kHeader = 4 + 1 + 4;  // length, type, id
  if (packet.size() < kHeader) return std::nullopt;
  // The rest is a view into the packet and lives no longer than its bytes.
  return ReplyHeader{packet[4], GetU32(packet.data() + 5), packet.subspan(kHeader)};
}

PacketBuilder::PacketBuilder(uint8_t type, size_t reserve) {
  buf_.reserve(reserve + 5);
  // Bytes 0 to 3 wait for the length, and byte 4 is the type.
  buf_.resize(5);
  buf_[4] = type;
}

PacketBuilder& PacketBuilder::U32(uint32_t v) {
  size_t at = buf_.size();
  buf_.resize(at + 4);
  PutU32(buf_.data() + at, v);
  return *this;
}

PacketBuilder& PacketBuilder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}

PacketBuilder& PacketBuilder::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

Packet PacketBuilder::Finish() {
  // The prefix does not count itself: a type and one U32 make 9 bytes, and 5 is written.
  PutU32(buf_.data(), static_cast<uint32_t>(buf_.size() - 4));
  return std::move(buf_);
}

}  // namespace corvane::sftp
