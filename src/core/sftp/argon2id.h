#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// argon2id password entries as PHC strings ("$argon2id$v=19$m=…,t=…,p=…$salt$hash", salt and
// hash in base64 without padding), computed with libargon2 under a bound on the hashes at once.
namespace corvane::core::sftp {

// The parameters of the entries made here: the first of OWASP's recommended settings for
// logins (19 MiB, 2 passes, 1 lane), as strong as its others at the least memory per hash, so
// that more logins fit in the bound below. Entries made with other parameters are checked with
// their own.
inline constexpr uint32_t kArgon2MemoryKiB = 19456;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kArgon2SaltBytes = 16;
inline constexpr size_t kArgon2HashBytes = 32;

// How many argon2id hashes the process computes at once: twice the processors, from 2 to 8;
// further ones wait their turn, so that a flood of password attempts costs time, not memory.
// Each place keeps the kArgon2MemoryKiB of its first hash for those after it (fresh memory
// costs more in page faults than the hash itself), so the process holds at most this many
// times 19 MiB for the hashes of our parameters; an entry of larger memory gets its own for
// the one hash.
size_t Argon2Concurrency();

// A new entry for password, with a random salt from OpenSSL.
Result<std::string> MakeArgon2id(std::string_view password);

// Whether password is the one the entry holds: computed with the entry's parameters and salt,
// compared in constant time. An entry that is not of the form above is an error.
Result<bool> VerifyArgon2id(std::string_view entry, std::string_view password);

// Computes one hash of password with our parameters and throws it away: what a check costs,
// for an attempt that has no argon2id entry to check, so that it takes as long as one that has.
void SpendArgon2id(std::string_view password);

}  // namespace corvane::core::sftp
