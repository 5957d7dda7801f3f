#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <mutex>
#include <string>

#include "ssh/signer.h"

namespace corvane::ssh {

// The host key lives in a libssh bind object, which copies it into every new session.
struct Signer::Impl {
  ~Impl();
  // Hands fd to session as an accepted server connection carrying the host key. libssh reads
  // the bind object then, so connections accepting at once take turns.
  int AcceptInto(ssh_session session, int fd) const;

  ssh_bind bind = nullptr;
  std::string type;
  mutable std::mutex mu;
};

}  // namespace corvane::ssh
