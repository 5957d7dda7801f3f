// The SFTP packet decoder: the first byte is the packet type, the second chooses whether the
// body sits in a buffer of its own (as a large packet does), the rest is the body.
#include <cstring>
#include <vector>

#include "check.h"
#include "sftp/protocol.h"
#include "sftp/request.h"

using namespace corvane::sftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t type = data[0];
  const bool owned = data[1] & 1;
  std::vector<uint8_t> buffer(data + 2, data + size);
  const std::vector<uint8_t> body = buffer;
  Request req;
  corvane::Error err = DecodeRequest(type, PacketBody{buffer, owned ? &buffer : nullptr}, req);
  FUZZ_CHECK(PacketTypeName(type) != nullptr);
  if (err) return 0;
  FUZZ_CHECK(req.type == type);
  if (type == kFxpWrite) {
    // The data is exactly the declared bytes, taken from the end of the fields before it.
    std::span<const uint8_t> d = req.Data();
    FUZZ_CHECK(d.size() == req.length);
    const size_t at = 4 + 4 + req.handle.size() + 8 + 4;
    FUZZ_CHECK(at + d.size() <= body.size());
    FUZZ_CHECK(d.empty() || std::memcmp(d.data(), body.data() + at, d.size()) == 0);
  }
  if (type == kFxpSetstat || type == kFxpFsetstat) {
    // The attribute bytes are everything after the flags word.
    const size_t at = 4 + 4 + (type == kFxpSetstat ? req.path.size() : req.handle.size()) + 4;
    FUZZ_CHECK(req.Data().size() == body.size() - at);
  }
  return 0;
}
