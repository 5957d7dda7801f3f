// The key commands: users keys, users key add, users key del.
#include <algorithm>

#include "core/sftp/account_keys.h"
#include "core/sftp/config.h"
#include "formatter/util/escape.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/application.h"
#include "ssh/authorized_key.h"

namespace corvane::main {

using formatter::util::Sprintf;
using formatter::util::StructToMap2;

namespace {

// Names are matched exactly, case included. Several accounts may share a name, so callers decide
// whether they want the first match or each one.
bool named(const core::sftp::Users& account, const std::string& name) { return account.Name == name; }

// True when a line of the account parses into this key.
bool holds(const core::sftp::Users& account, const ssh::PublicKey& key) {
  // Compares the key itself and not the line's text, so the same key with another comment counts
  // as held. Lines that do not parse are passed over.
  for (const auto& parsed : core::sftp::ParseKeys(account)) {
    if (parsed.Ok() && parsed.Value().key == key) return true;
  }
  return false;
}

}  // namespace

// Lists from Settings as loaded when this process started, without opening the file for a change.
// Keys of accounts that share the name are counted into one total.
Error Application::Keys(const std::string& name) {
  if (name.empty()) return Error("username not empty!");
  const core::sftp::Config& config = Settings;
  int total = 0;
  bool found = false;
  for (const auto& account : config.Users) {
    if (!named(account, name)) continue;
    found = true;
    std::vector<Result<ssh::AuthorizedKey>> parsed = core::sftp::ParseKeys(account);
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (!parsed[i].Ok()) {
        // The line number is given from 1, as people count, hence i + 1. A bad line is reported
        // and left out of the total, and the lines after it are still listed.
        Logger().Error(core::sftp::KeyLineProblem(account, i + 1, parsed[i].Error()));
        continue;
      }
      const ssh::AuthorizedKey& key = parsed[i].Value();
      // The comment is whatever the key's owner wrote after it.
      Logger().Infof("fingerprint:%s,type:%s,comment:%s", key.fingerprint, key.key.type,
                     formatter::util::Escape(key.comment));
      ++total;
    }
  }
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  Logger().Infof("keys total:%d", total);
  return Error();
}

// The line is parsed before the configuration is opened, so a malformed key is refused without
// waiting for the lock.
Error Application::AddKey(const std::string& name, const std::string& line) {
  if (name.empty()) return Error("username not empty!");
  Result<ssh::AuthorizedKey> key = ssh::ParseAuthorizedKey(line);
  if (!key.Ok()) return Error(Sprintf("key line error:%s", key.Error()));
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("add key to [%s] failed:%s", name, edit.Error()));
  auto& users = edit.Value().Record().Users;
  // The new key goes to the first account of the name only. The iterator stays valid until the
  // push below, because nothing is added to or removed from users itself.
  auto account = std::find_if(users.begin(), users.end(), [&](const auto& u) { return named(u, name); });
  if (account == users.end()) return Error(Sprintf("user [%s] not exist!", name));
  // Looks through each account of the name, not just the one that will receive the key, so a key
  // held by a later account is also refused as a duplicate.
  for (const auto& user : users) {
    if (named(user, name) && holds(user, key.Value().key)) {
      return Error(Sprintf("key [%s] already exists for [%s]!", key.Value().fingerprint, name));
    }
  }
  // Kept as parsed: type, data and comment with one blank between them.
  account->Keys.push_back(key.Value().Line());
  if (auto err = edit.Value().Save(StructToMap2(edit.Value().Record()))) {
    return Error(Sprintf("add key to [%s] failed:%s", name, err));
  }
  Logger().Infof("added key [%s] to [%s] success!", key.Value().fingerprint, name);
  return Error();
}

// Rebuilds each matching account's key list without the lines that carry the fingerprint, and
// saves only if at least one was dropped. The fingerprint must match in full, as the Keys command
// prints it.
Error Application::DelKey(const std::string& name, const std::string& fingerprint) {
  if (name.empty()) return Error("username not empty!");
  if (fingerprint.empty()) return Error("fingerprint not empty!");
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("delete key from [%s] failed:%s", name, edit.Error()));
  bool found = false;
  size_t removed = 0;
  // From every account of the name, since every one of them could log in with it.
  for (auto& account : edit.Value().Record().Users) {
    if (!named(account, name)) continue;
    found = true;
    // The loop relies on ParseKeys giving one result per stored line, in the same order, because
    // parsed[i] decides what happens to account.Keys[i].
    std::vector<Result<ssh::AuthorizedKey>> parsed = core::sftp::ParseKeys(account);
    std::vector<std::string> kept;
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (parsed[i].Ok() && parsed[i].Value().fingerprint == fingerprint) {
        ++removed;
      } else {
        // A line that does not parse has no fingerprint to compare and is kept. With lines A, an
        // unreadable one and B, deleting B keeps the first two and leaves removed at 1.
        kept.push_back(account.Keys[i]);
      }
    }
    // Replaced only after the loop, since the loop still reads the old list by index.
    account.Keys = std::move(kept);
  }
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  // Returns before Save when no line matched. An unknown name was reported above, so here the
  // account exists and only the key is absent.
  if (removed == 0) return Error(Sprintf("key [%s] not exist for [%s]!", fingerprint, name));
  if (auto err = edit.Value().Save(StructToMap2(edit.Value().Record()))) {
    return Error(Sprintf("delete key from [%s] failed:%s", name, err));
  }
  Logger().Infof("deleted key [%s] from [%s] success!", fingerprint, name);
  return Error();
}

}  // namespace corvane::main
