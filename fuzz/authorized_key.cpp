// The authorized_keys line parser: the lines of an account's "keys" and of users key add, as
// an operator writes or pastes them.
#include <string>
#include <string_view>

#include "check.h"
#include "ssh/authorized_key.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Result<ssh::AuthorizedKey> parsed = ssh::ParseAuthorizedKey(line);
  if (!parsed.Ok()) return 0;
  const ssh::AuthorizedKey& key = parsed.Value();
  FUZZ_CHECK(key.fingerprint.starts_with("SHA256:"));
  FUZZ_CHECK(key.key.type != "ssh-rsa" || key.bits >= 2048);
  // The line as kept parses back into the same key.
  Result<ssh::AuthorizedKey> again = ssh::ParseAuthorizedKey(key.Line());
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(again.Value().key == key.key && again.Value().comment == key.comment &&
             again.Value().fingerprint == key.fingerprint && again.Value().bits == key.bits);
  return 0;
}
