// The account commands: users, users add, users del, users passwd.
#include <algorithm>

#include "core/sftp/config.h"
#include "core/sftp/password.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/application.h"
#include "system/file/file.h"

namespace corvane::main {

using formatter::util::Sprintf;
using formatter::util::StructToMap2;

namespace {

// A new entry for password, of the kind that the file's "password_hash" names.
Result<std::string> digestFor(const core::sftp::Config& config, const std::string& password) {
  // The kind is looked up from its configured name first; an unknown name comes back as an error,
  // and both callers then return before they change an account.
  Result<core::sftp::DigestKind> kind = core::sftp::DigestKindOf(config.PasswordHash);
  if (!kind.Ok()) return kind.Error();
  return core::sftp::MakeDigest(kind.Value(), password);
}

// Whether the account's entry holds password; an entry that cannot be checked does not.
bool holdsPassword(const core::sftp::Users& account, const std::string& password) {
  Result<bool> verified = core::sftp::VerifyPassword(account.Pass, password);
  return verified.Ok() && verified.Value();
}

}  // namespace

// The folder is plain concatenation, so Path has to end with a slash: "/srv/app/" becomes
// "/srv/app/./", the same folder, while "/srv/app" would become "/srv/app./", a different one.
Result<core::sftp::ConfigEdit> Application::EditConfig() const {
  return core::sftp::ConfigEdit::Begin(Path + "./", kServiceName);
}

// Lists the accounts in Settings without beginning an edit, unlike the commands below, which work
// on the record of a ConfigEdit. Only name and directory are logged, not the password entry.
Error Application::Users() {
  const core::sftp::Config& config = Settings;
  for (const auto& user : config.Users) Logger().Infof("username:%s,dir:%s", user.Name, user.Root);
  Logger().Infof("users total:%d", config.Users.size());
  return Error();
}

// The arguments are checked before EditConfig, so a bad one ends the command with no edit begun.
// After that the new account exists only in the edit's record until Save; an earlier return drops
// it.
Error Application::AddUser(const std::string& name, const std::string& password, const std::string& directory) {
  if (name.empty()) return Error("username not empty!");
  if (password.empty()) return Error("password not empty!");
  if (directory.empty()) return Error("directory not empty!");
  auto exists = system::file::PathExists(directory);
  if (!exists.Ok()) return Error(Sprintf("directory path error:%s", exists.Error()));
  if (!exists.Value()) return Error(Sprintf("directory [%s] not exist!", directory));

  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("add [%s] failed:%s", name, edit.Error()));
  core::sftp::Config& config = edit.Value().Record();
  // Names are compared exactly, so "Bob" and "bob" are two accounts. The check comes before the
  // digest is made, which a duplicate name would waste.
  for (const auto& user : config.Users) {
    if (user.Name == name) return Error(Sprintf("user [%s] already exists!", name));
  }
  Result<std::string> pass = digestFor(config, password);
  if (!pass.Ok()) return Error(Sprintf("add [%s] failed:%s", name, pass.Error()));
  core::sftp::Users user;
  user.Name = name;
  user.Pass = pass.Value();
  user.Root = directory;
  user.Uid = 0;
  user.Gid = 0;
  user.Enabled = true;
  user.Remark = name;
  config.Users.push_back(user);
  // The whole record goes back; keys of the file that are not settings survive.
  if (auto err = edit.Value().Save(StructToMap2(config))) return Error(Sprintf("add [%s] failed:%s", name, err));
  Logger().Infof("added [%s] success!", name);
  return Error();
}

// Needs the account's current password as well as its name. An unknown name and a wrong password
// give the same message, so the answer does not tell which of them failed.
Error Application::DelUser(const std::string& name, const std::string& password) {
  if (name.empty()) return Error("username not empty!");
  if (password.empty()) return Error("password not empty!");
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("delete [%s] failed:%s", name, edit.Error()));
  core::sftp::Config& config = edit.Value().Record();
  // The last match goes, should a hand-written file hold the same account twice.
  auto match = config.Users.end();
  for (auto it = config.Users.begin(); it != config.Users.end(); ++it) {
    // The name is compared first, so the password is verified only against accounts of that name.
    // With entries bob, eve, bob and one password for both bobs, match ends on the third entry and
    // the first one stays.
    if (it->Name == name && holdsPassword(*it, password)) match = it;
  }
  if (match == config.Users.end()) {
    return Error(Sprintf("username [%s] not exist or the password is incorrect!", name));
  }
  config.Users.erase(match);
  if (auto err = edit.Value().Save(StructToMap2(config))) return Error(Sprintf("delete [%s] failed:%s", name, err));
  Logger().Infof("deleted [%s] success!", name);
  return Error();
}

// Sets a new password without asking for the old one. The name has to exist already; this command
// adds no account.
Error Application::PasswdUser(const std::string& name, const std::string& password) {
  if (name.empty()) return Error("username not empty!");
  if (password.empty()) return Error("password not empty!");
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("change [%s] password failed:%s", name, edit.Error()));
  core::sftp::Config& config = edit.Value().Record();
  if (std::none_of(config.Users.begin(), config.Users.end(), [&](const auto& u) { return u.Name == name; })) {
    return Error(Sprintf("user [%s] not exist!", name));
  }
  // One digest is made and then stored in every account of the name, so duplicates end up with
  // identical entries.
  Result<std::string> pass = digestFor(config, password);
  if (!pass.Ok()) return Error(Sprintf("change [%s] password failed:%s", name, pass.Error()));
  // Every account of the name: a hand-written file's second one must not keep the old password.
  for (auto& user : config.Users) {
    if (user.Name == name) user.Pass = pass.Value();
  }
  if (auto err = edit.Value().Save(StructToMap2(config))) {
    return Error(Sprintf("change [%s] password failed:%s", name, err));
  }
  Logger().Infof("changed [%s] password success!", name);
  return Error();
}

}  // namespace corvane::main
