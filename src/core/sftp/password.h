#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/sftp/argon2id.h"

// The password entries of accounts ("pass"): how one is made, and how a password is checked
// against one. An entry is either the MD5 of the password as 32 lowercase hexadecimal digits,
// or an argon2id PHC string (argon2id.h); both kinds are checked whatever the setting
// "password_hash" says, which only chooses the kind new entries get.
namespace corvane::core::sftp {

enum class DigestKind : uint8_t { kMd5, kArgon2id };

// The kind that a "password_hash" value names: "md5" or "argon2id".
Result<DigestKind> DigestKindOf(std::string_view setting);

// A new entry for password: its MD5, or an argon2id string with a fresh random salt.
Result<std::string> MakeDigest(DigestKind kind, std::string_view password);

// True when the entry is an argon2id string; any other entry is read as an MD5 digest.
bool IsArgon2id(std::string_view entry);

// Whether password is the one the entry holds, compared in constant time. An argon2id entry
// that cannot be decoded or computed is an error.
Result<bool> VerifyPassword(std::string_view entry, std::string_view password);

}  // namespace corvane::core::sftp
