// The PROXY header parser, over whatever first bytes a connection brings.
#include <cstdint>
#include <span>

#include "check.h"
#include "core/proxy/header.h"

using namespace corvane::core::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const Parsed parsed = Parse(bytes);
  switch (parsed.status) {
    case Parsed::Status::kHeader: {
      // A header lies within the bytes and the bound, and is the same header whatever follows.
      const Header& h = parsed.header;
      FUZZ_CHECK(h.length > 0 && h.length <= size && h.length <= kMaxHeader);
      FUZZ_CHECK(!(h.local && h.source));
      const Parsed alone = Parse(bytes.first(h.length));
      FUZZ_CHECK(alone.status == Parsed::Status::kHeader && alone.header.length == h.length);
      // Short of its last byte it is incomplete: a reader waits for the rest, never beyond.
      FUZZ_CHECK(Parse(bytes.first(h.length - 1)).status == Parsed::Status::kIncomplete);
      break;
    }
    case Parsed::Status::kIncomplete:
      // More bytes can only be needed within the bound.
      FUZZ_CHECK(size < kMaxHeader);
      break;
    case Parsed::Status::kMalformed:
      FUZZ_CHECK(!parsed.problem.empty());
      break;
    case Parsed::Status::kNotProxy:
      break;
  }
  // What the bytes without the last one decided, one more byte leaves as it was.
  if (size > 0) {
    const Parsed before = Parse(bytes.first(size - 1));
    if (before.status != Parsed::Status::kIncomplete) FUZZ_CHECK(before.status == parsed.status);
    if (before.status == Parsed::Status::kHeader) FUZZ_CHECK(before.header.length == parsed.header.length);
  }
  return 0;
}
