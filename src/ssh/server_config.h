#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ssh/authorized_key.h"
#include "ssh/peer_address.h"
#include "ssh/signer.h"

namespace corvane::ssh {

// What a successful authentication attaches to its connection; readable for the
// connection's whole life.
struct Permissions {
  std::map<std::string, std::string> extensions;
  std::optional<PublicKey> key;  // the key that a public-key login proved; none for a password
};

// What the login callbacks learn about the connection.
struct ConnMetadata {
  std::string user;        // the user name as the client sent it
  std::string remoteAddr;  // "host:port", an IPv6 host in brackets
  std::string remoteHost;  // the address alone (no brackets, port or zone); IPv4-mapped IPv6 in IPv4 form
};

// Decides one password attempt: permissions to let the client in, or an error whose text is
// kept for the handshake error (the client only learns that the attempt failed). The
// password arrives as the client's bytes up to the first NUL byte.
using PasswordCallback = std::function<Result<Permissions>(const ConnMetadata& meta, std::string_view password)>;

// How far a public-key request has come.
enum class KeyProof {
  kOffered,       // the client asks whether the key would do, before it signs with it
  kSigned,        // the client signed with the key, and the signature verifies
  kBadSignature,  // the signature does not verify for the key
};

// The answer to a public-key request.
struct KeyAnswer {
  enum class Kind {
    kAccept,    // an offered key would do; a signed one logs in with permissions
    kRefuse,    // a failed attempt, with its failure text (kept like a password's)
    kPassOver,  // a key this server does not know: no failure, the client may try another
  };
  Kind kind = Kind::kPassOver;
  Permissions permissions;
  std::string refusal;
};

// Decides one public-key request. Only a signed request can log in.
using PublicKeyCallback = std::function<KeyAnswer(const ConnMetadata& meta, const PublicKey& key, KeyProof proof)>;

// Called once when a connection has made more than kMaxKeyQueries public-key requests, before it
// ends: counts the failed login that they stand for, and returns its failure text.
using KeyFloodCallback = std::function<std::string(const ConnMetadata& meta)>;

// The server side of one connection: password authentication, and public keys when there is
// a callback for them; one host key.
struct ServerConfig {
  PasswordCallback passwordCallback;
  PublicKeyCallback publicKeyCallback;
  KeyFloodCallback keyFloodCallback;
  // Failed authentication requests allowed per connection: negative means no limit, 0 means 6.
  // A "none" request before the first failure does not count, nor a key that is passed over.
  int maxAuthTries = 0;
  // Time from the start of the handshake to a successful login, key exchange included; when
  // it runs out, the connection ends. Zero: no limit.
  std::chrono::milliseconds loginGraceTime{0};
  // Channels open at once on the connection; a further one is refused. Zero: no limit.
  int maxChannels = 0;
  std::shared_ptr<const Signer> hostKey;
  // The client's address when the socket's peer is not the client but a load balancer that
  // named it (a PROXY header): then it stands for the peer everywhere, in ConnMetadata and
  // RemoteAddr. None: the socket's peer.
  std::optional<PeerAddress> client;
};

}  // namespace corvane::ssh
