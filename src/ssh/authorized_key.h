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
// P-256, P-384 or P-521, RSA of at least 2048 bits. Any other line is refused with an error that
// says why: authorized_keys options before the key, a security key (the transport cannot tell
// whether it was touched), a certificate, DSA, a shorter RSA key, a blob that is not a key of
// the named type, or control characters.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

}  // namespace corvane::ssh
