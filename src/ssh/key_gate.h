#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstddef>
#include <string>

namespace corvane::ssh {

// Public-key requests a connection may make with keys that do not log in (offers and signed
// requests, whatever their signature); the next one ends the connection.
constexpr int kMaxKeyQueries = 64;

// Bounds the signatures that libssh checks for one connection before it logs in.
//
// Property: at most kMaxKeyQueries public-key requests of a connection get their signature
// checked, and none whose request is longer than a key of kMaxRsaBits makes.
// Mechanism: libssh 0.10 checks a signed request's signature inside its packet handler, before
// any callback of the server, and drops one that fails unseen. Before that it shows the server
// only its own log, which is per thread: the packet's payload length, then the line that
// names the request's method and user. While a gate lives, it takes libssh's log on the
// connection's thread at debug level and counts each public-key request there; for one it
// refuses, it makes libssh refuse the signature before checking it: the signature types that
// libssh accepts shrink to RSA, and the least RSA size rises above any key. A request it lets
// through gets the server's own settings back.
// Cost: libssh formats its debug lines while the connection logs in (a few per packet), none
// after: the gate restores the thread's log settings when it ends.
//
// Only the connection's thread may use it, and only while it runs the login.
class KeyGate {
 public:
  KeyGate(ssh_session session, const char* signatureTypes, int minRsaBits);
  ~KeyGate();
  KeyGate(const KeyGate&) = delete;
  KeyGate& operator=(const KeyGate&) = delete;

  // A key that the server accepted when it was offered is no query: it takes back its count.
  void Accepted();
  // True once a request went past kMaxKeyQueries: the connection is to end.
  bool Exhausted() const { return queries_ > kMaxKeyQueries; }
  // The user name of the latest public-key request, as far as libssh's log line holds it.
  const std::string& User() const { return user_; }

 private:
  static void onLog(int priority, const char* function, const char* message, void* userdata);
  void onKeyRequest(std::string user);
  void open(bool open);

  ssh_session session_;
  const char* signatureTypes_;
  int minRsaBits_;
  size_t payload_ = 0;  // of the latest packet read
  int queries_ = 0;
  std::string user_;

  int previousLevel_;
  ssh_logging_callback previousCallback_;
  void* previousUserdata_;
};

}  // namespace corvane::ssh
