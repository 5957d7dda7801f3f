/*
 * Turns the key lines of the accounts into keys that can be looked up by account index. The
 * constructor parses each line once and sorts it into usable keys or problem texts; Holds then
 * only compares. The index is the account's place in the list given to the constructor.
 */
#include "core/sftp/account_keys.h"

#include <algorithm>

#include "formatter/util/format.h"

namespace corvane::core::sftp {

std::vector<Result<ssh::AuthorizedKey>> ParseKeys(const Users& account) {
  std::vector<Result<ssh::AuthorizedKey>> parsed;
  for (const std::string& line : account.Keys) parsed.push_back(ssh::ParseAuthorizedKey(line));
  return parsed;
}

std::string KeyLineProblem(const Users& account, size_t position, const Error& why) {
  return formatter::util::Sprintf("key %d of account %q cannot log in, left out: %s", position, account.Name, why);
}

AccountKeys::AccountKeys(const std::vector<Users>& accounts) {
  for (const Users& account : accounts) {
    // Added even for an account without a usable line, so that indexes stay aligned with the
    // account list.
    std::vector<ssh::PublicKey>& usable = keys_.emplace_back();
    std::vector<Result<ssh::AuthorizedKey>> parsed = ParseKeys(account);
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (parsed[i].Ok()) {
        usable.push_back(parsed[i].Value().key);
      } else {
        problems_.push_back(KeyLineProblem(account, i + 1, parsed[i].Error()));
      }
    }
  }
}

bool AccountKeys::Holds(size_t account, const ssh::PublicKey& key) const {
  return account < keys_.size() && std::find(keys_[account].begin(), keys_[account].end(), key) != keys_[account].end();
}

}  // namespace corvane::core::sftp
