#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::ssh {

// A user's public key as SSH carries it.
struct PublicKey {
  std::string type;  // the key's algorithm name: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string blob;  // the key's SSH wire form in base64, as the second field of an authorized_keys line

  bool operator==(const PublicKey&) const = default;
};

// The smallest RSA key that may log in.
constexpr int kMinRsaBits = 2048;
// The largest RSA key that may log in. Checking a signature costs about the square of the
// modulus' length, and a client can make the server check one per request: 8,192 bits cost a
// quarter of OpenSSH's own limit of 16,384, and hold every size that ssh-keygen is commonly
// asked for (its default is 3,072).
constexpr int kMaxRsaBits = 8192;

// The key's size in bits: the modulus of an RSA key, the curve of an ECDSA key, 256 for
// Ed25519; 0 when its data does not hold a key of its type.
int KeyBits(const PublicKey& key);

// One line of the OpenSSH authorized_keys form, parsed.
struct AuthorizedKey {
  PublicKey key;
  std::string comment;      // what follows the key, without blanks at its ends; may be empty
  std::string fingerprint;  // "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l prints it
  int bits = 0;

  // The line as it is kept: type, blob and comment, one blank between them.
  std::string Line() const;
};

// Parses "TYPE BASE64 [COMMENT]" into a key that this server lets log in: Ed25519, ECDSA on
// P-256, P-384 or P-521, RSA of 2048 to kMaxRsaBits bits. Any other line is refused with an error that
// says why: authorized_keys options before the key, a security key (the transport cannot tell
// whether it was touched), a certificate, DSA, a shorter or longer RSA key, a blob that is not a key of
// the named type, or control characters.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

}  // namespace corvane::ssh
