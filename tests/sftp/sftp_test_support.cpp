/*
 * Turns the raw bytes a server sends back into replies that tests can inspect. Open goes through
 * Call, which sends a request and blocks in Receive for the next packet, whatever its id, so an
 * unread earlier reply would be taken for the answer. The decoders of Reply work later on the
 * stored body, which starts at the id.
 */
#include "sftp_test_support.h"

#include <cerrno>

namespace corvane::sftp::testing {

uint32_t Reply::Permissions() const {
  EXPECT_EQ(type, kFxpAttrs);
  WireReader in = Reader();
  uint32_t id, flags, uid, gid, perms = 0;
  uint64_t size;
  // Fields are read in wire order; a failure before perms ends the chain and leaves it 0.
  in.U32(id) && in.U32(flags) && in.U64(size) && in.U32(uid) && in.U32(gid) && in.U32(perms);
  return perms;
}

std::vector<std::pair<std::string, std::string>> Reply::Names() const {
  std::vector<std::pair<std::string, std::string>> out;
  WireReader r{std::span<const uint8_t>(body).subspan(4)};
  uint32_t count = 0;
  r.U32(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, longName;
    uint32_t flags = 0;
    if (!r.String(name) || !r.String(longName) || !r.U32(flags)) break;
    std::span<const uint8_t> skip;
    // The flags decide the block's length: size and permissions alone give 8 + 4 = 12 bytes to
    // step over before the next name.
    size_t attrBytes = (flags & kAttrSize ? 8 : 0) + (flags & kAttrUidGid ? 8 : 0) +
                       (flags & kAttrPermissions ? 4 : 0) + (flags & kAttrAcModTime ? 8 : 0);
    r.Bytes(attrBytes, skip);
    out.emplace_back(std::move(name), std::move(longName));
  }
  return out;
}

bool RawSession::ReadFull(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = read(client_, p, n);
    if (got < 0 && errno == EINTR) continue;
    // End of stream counts as failure even after part of the n bytes arrived.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<Reply> RawSession::Receive() {
  std::vector<uint8_t> packet(4);
  if (!ReadFull(packet.data(), 4)) return std::nullopt;
  const uint32_t n = GetU32(packet.data());
  // Widened first, so that adding 4 to a length near the 32-bit limit cannot wrap where size_t is
  // 64 bits.
  packet.resize(4 + size_t{n});
  if (!ReadFull(packet.data() + 4, n)) return std::nullopt;
  std::optional<ReplyHeader> header = ReadReplyHeader(packet);
  if (!header) return std::nullopt;
  Reply reply;
  reply.type = header->type;
  reply.body.assign(packet.begin() + 5, packet.end());  // the id and what follows it
  return reply;
}

Reply RawSession::Call(uint8_t type, std::string_view body) {
  Send(type, body);
  std::optional<Reply> reply = Receive();
  EXPECT_TRUE(reply.has_value()) << "no reply to a request of type " << int(type);
  return reply.value_or(Reply{});
}

std::string RawSession::Open(const std::string& path, uint32_t pflags) {
  Reply r = Call(kFxpOpen, Body().U32(1).Str(path).U32(pflags).U32(0));
  // Message() starts 8 bytes in, past id and code, so only a STATUS is asked for it.
  EXPECT_EQ(r.type, kFxpHandle) << path << ": " << (r.type == kFxpStatus ? r.Message() : "");
  return r.type == kFxpHandle ? r.Handle() : "";
}

}  // namespace corvane::sftp::testing
