// Password entries of either kind, made and checked.
#include "core/sftp/password.h"

#include <openssl/crypto.h>

#include "formatter/util/value.h"

namespace corvane::core::sftp {

// The match is exact, so "MD5" is an error rather than a default.
Result<DigestKind> DigestKindOf(std::string_view setting) {
  if (setting == "md5") return DigestKind::kMd5;
  if (setting == "argon2id") return DigestKind::kArgon2id;
  return Error(R"(password_hash: not "md5" or "argon2id")");
}

Result<std::string> MakeDigest(DigestKind kind, std::string_view password) {
  if (kind == DigestKind::kMd5) return formatter::util::Md5(password);
  return MakeArgon2id(password);
}

bool IsArgon2id(std::string_view entry) { return entry.starts_with("$argon2id$"); }

Result<bool> VerifyPassword(std::string_view entry, std::string_view password) {
  // The entry itself tells its kind, so older MD5 entries still work after the setting changes.
  if (IsArgon2id(entry)) return VerifyArgon2id(entry, password);
  const std::string digest = formatter::util::Md5(password);
  // The length test comes first because CRYPTO_memcmp reads digest.size() bytes from both sides; a
  // shorter entry would be read past its end.
  return entry.size() == digest.size() && CRYPTO_memcmp(entry.data(), digest.data(), digest.size()) == 0;
}

}  // namespace corvane::core::sftp
