#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/events/events.h"
#include "core/sftp/config.h"
#include "logging/logger.h"
#include "ssh/server_config.h"

namespace corvane::core::sftp {

// What the password check of every connection reads; it outlives them all.
struct AuthContext {
  const Config* config = nullptr;
  std::string ledgerDir;  // the lockout folder, ledger::Folder of the working path
  std::shared_ptr<events::Application> events;
  logging::Logger* logger = nullptr;
};

// The permission extensions of a login, as the event parameter.
formatter::util::Value ExtensionsParam(const ssh::Permissions& permissions);

// One password attempt of a client: refused while the client's address is locked out, then
// checked against the accounts; a failure counts in the address's ledger, a success clears it,
// prints the "PID:" line, fires "onClientLogin" and logs the login. The error texts are the
// system's failure messages. A ledger that exists but cannot be read, or a failure that cannot
// be written to it, refuses the login with one error line that says why.
Result<ssh::Permissions> CheckPassword(const AuthContext& ctx, const ssh::ConnMetadata& meta, std::string_view password);

}  // namespace corvane::core::sftp
