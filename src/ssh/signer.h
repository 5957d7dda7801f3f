#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::ssh {

// A parsed host private key, ready to sign key exchanges. Shared, read-only, by every
// connection of a server.
class Signer {
 public:
  struct Impl;
  explicit Signer(std::unique_ptr<Impl> impl);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The key's SSH algorithm name, e.g. "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519".
  const std::string& Type() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses one unencrypted private key: PEM PKCS #1 RSA, SEC 1 EC, PKCS #8, or the OpenSSH
// private-key format. A passphrase-protected key, text without a key and a DSA key (which this
// transport cannot serve) are refused with an error that says so.
Result<std::shared_ptr<const Signer>> ParsePrivateKey(std::string_view pem);

}  // namespace corvane::ssh
