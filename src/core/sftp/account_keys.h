#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "core/sftp/config.h"
#include "ssh/authorized_key.h"

namespace corvane::core::sftp {

// Each of an account's "keys" lines, parsed, in list order.
std::vector<Result<ssh::AuthorizedKey>> ParseKeys(const Users& account);

// The error line for a key line that cannot log in: the account, the line's place in its list
// (from 1) and why.
std::string KeyLineProblem(const Users& account, size_t position, const Error& why);

// The public keys that may log in as each account, read from the accounts as the server
// starts and at each reload: every usable line of an account's "keys". The other lines are left out, each with
// its KeyLineProblem.
class AccountKeys {
 public:
  AccountKeys() = default;
  explicit AccountKeys(const std::vector<Users>& accounts);

  // True when the account at this index of the list given holds the key.
  bool Holds(size_t account, const ssh::PublicKey& key) const;
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  std::vector<std::vector<ssh::PublicKey>> keys_;  // by account index
  std::vector<std::string> problems_;
};

}  // namespace corvane::core::sftp
