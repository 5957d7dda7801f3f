// The account commands: users, users add, users del.
#include "core/sftp/config.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/application.h"
#include "system/file/file.h"

namespace corvane::main {

using formatter::util::Md5;
using formatter::util::Sprintf;
using formatter::util::StructToMap2;

Result<core::sftp::ConfigEdit> Application::EditConfig() const {
  return core::sftp::ConfigEdit::Begin(Path + "./", kServiceName);
}

Error Application::Users() {
  const core::sftp::Config& config = Settings;
  for (const auto& user : config.Users) Logger().Infof("username:%s,dir:%s", user.Name, user.Root);
  Logger().Infof("users total:%d", config.Users.size());
  return Error();
}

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
  std::string pass = Md5(password);
  for (const auto& user : config.Users) {
    if (user.Name == name) return Error(Sprintf("user [%s] already exists!", name));
  }
  core::sftp::Users user;
  user.Name = name;
  user.Pass = pass;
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

Error Application::DelUser(const std::string& name, const std::string& password) {
  if (name.empty()) return Error("username not empty!");
  if (password.empty()) return Error("password not empty!");
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("delete [%s] failed:%s", name, edit.Error()));
  core::sftp::Config& config = edit.Value().Record();
  std::string pass = Md5(password);
  // The last match goes, should a hand-written file hold the same account twice.
  auto match = config.Users.end();
  for (auto it = config.Users.begin(); it != config.Users.end(); ++it) {
    if (it->Name == name && it->Pass == pass) match = it;
  }
  if (match == config.Users.end()) {
    return Error(Sprintf("username [%s] not exist or the password is incorrect!", name));
  }
  config.Users.erase(match);
  if (auto err = edit.Value().Save(StructToMap2(config))) return Error(Sprintf("delete [%s] failed:%s", name, err));
  Logger().Infof("deleted [%s] success!", name);
  return Error();
}

}  // namespace corvane::main
