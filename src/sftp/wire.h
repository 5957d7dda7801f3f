#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sftp/stream.h"

namespace corvane::sftp {

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The decoding failure of a body shorter than its fields: "packet too short".
const Error& ErrShortPacket();

// Consumes big-endian fields from the front of a packet body. Each getter returns false and
// leaves the remaining bytes alone when the body is too short for the field.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool U32(uint32_t& out);
  bool U64(uint64_t& out);
  bool String(std::string& out);
  // Takes the next n bytes without copying them.
  bool Bytes(size_t n, std::span<const uint8_t>& out);

  std::span<const uint8_t> Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

// The header of a reply packet as the server builds it, length prefix included: the type, the
// id (VERSION: the version) and the bytes after them.
struct ReplyHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  std::span<const uint8_t> rest;
};
// Nothing for a packet too short to hold a header. The length prefix is not checked: a reply
// comes whole from the server's own builder.
std::optional<ReplyHeader> ReadReplyHeader(std::span<const uint8_t> packet);

// Builds one outgoing packet in a single buffer, with room for the length prefix at the front.
class PacketBuilder {
 public:
  explicit PacketBuilder(uint8_t type, size_t reserve = 64);

  PacketBuilder& U32(uint32_t v);
  PacketBuilder& U64(uint64_t v);
  PacketBuilder& String(std::string_view s);
  // Overwrites four bytes at an offset returned by Size(), for counts known only at the end.
  void PatchU32(size_t offset, uint32_t v) { PutU32(buf_.data() + offset, v); }
  size_t Size() const { return buf_.size(); }

  // Fills in the length prefix and hands over the packet; the builder is spent.
  Packet Finish();

 private:
  Packet buf_;
};

}  // namespace corvane::sftp
