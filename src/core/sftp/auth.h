#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/actions/pool.h"
#include "core/events/events.h"
#include "core/metrics/metrics.h"
#include "core/sftp/account_keys.h"
#include "core/sftp/account_rules.h"
#include "core/sftp/config.h"
#include "core/sftp/digest_upgrades.h"
#include "logging/logger.h"
#include "ssh/server_config.h"

namespace corvane::core::sftp {

// What the login checks of every connection read; it outlives them all.
struct AuthContext {
  const Config* config = nullptr;
  std::string ledgerDir;  // the lockout folder, ledger::Folder of the working path
  std::shared_ptr<events::Application> events;
  logging::Logger* logger = nullptr;
  const AccountKeys* keys = nullptr;  // parsed from config's accounts; none when null
  metrics::Metrics* metrics = nullptr;  // counts each decided attempt, when set
  // Of config's accounts, in their order: the days and addresses they log in on; none when null.
  const RulesByAccount* rules = nullptr;
  // Rewrites a logged-in account's MD5 entry as argon2id when config's "password_hash" asks for
  // it; no rewrite when null.
  DigestUpgrades* upgrades = nullptr;
  // Called for logins and failed attempts; none when null.
  actions::Actions* actions = nullptr;
};

// The permission extensions of a login, as the event parameter.
formatter::util::Value ExtensionsParam(const ssh::Permissions& permissions);

// One password attempt of a client: refused while the client's address is locked out, then
// checked against the accounts; a failure counts in the address's ledger, a success clears it,
// prints the "PID:" line, fires "onClientLogin" and logs the login. The error texts are the
// system's failure messages.
//
// Unless the attempt proves an account whose "expires" and "allow_from" let it in, the first
// account of the name that they shut out refuses it, whatever the password: after its day with
// the expired text, from another address with the wrong-password text and a log line that says
// why. Either counts in the ledger as a failure, so neither the text nor the count tells whether
// the password was right. A ledger that exists but cannot be read, or a failure that cannot
// be written to it, refuses the login with one error line that says why.
//
// The password is checked outside the lockout folder's lock (an argon2id check takes tens of
// milliseconds), between a first look at the address's lock and the decision, which looks again
// under the lock. With argon2id in play (the setting, or an argon2id entry among the accounts)
// every attempt costs one argon2id hash or more, whether the name is known or not. A login of
// an MD5 entry while "password_hash" is "argon2id" hands its new entry to ctx.upgrades.
Result<ssh::Permissions> CheckPassword(const AuthContext& ctx, const ssh::ConnMetadata& meta, std::string_view password);

// One public-key request of a client. A key that no account of the user's name holds is passed
// over at once, without the ledger or its lock. For a listed key the address's lock comes
// first: a locked address is refused with the lock text. A listed key of a disabled account is refused with its
// text; one of an account that "expires" or "allow_from" shut out, as CheckPassword says. An offered key that would do is accepted with no other effect; a signed one logs in
// exactly as a right password does. A signature that does not verify for a listed key counts
// in the ledger as a wrong password would.
ssh::KeyAnswer CheckPublicKey(const AuthContext& ctx, const ssh::ConnMetadata& meta, const ssh::PublicKey& key,
                              ssh::KeyProof proof);

// A connection that made too many public-key requests: one failed login in the address's
// ledger; returns the failure text of a wrong key.
std::string CheckKeyFlood(const AuthContext& ctx, const ssh::ConnMetadata& meta);

}  // namespace corvane::core::sftp
