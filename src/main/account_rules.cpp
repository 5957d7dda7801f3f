// The commands on an account's permissions and quota: users perm, users quota.
#include <algorithm>

#include "core/sftp/config.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/application.h"
#include "sftp/path.h"
#include "sftp/permissions.h"

namespace corvane::main {

using formatter::util::Sprintf;
using formatter::util::StructToMap2;

namespace {

// A whole number from 0 on, as typed.
bool ParseCount(const std::string& text, int64_t& out) {
  // At most 18 digits keeps the value at or below 999999999999999999, which fits int64_t (its
  // limit has 19 digits), so stoll cannot throw for range. The digit test also refuses "-1", "+5"
  // and " 7". out is written only on success.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = std::stoll(text);
  return true;
}

}  // namespace

// Checks the folder and the words before EditConfig, so wrong input is refused without waiting for
// the file's lock. The words given replace the folder's earlier ones; they are not merged with
// them.
Error Application::SetPermissions(const std::string& name, const std::string& folder,
                                  const std::vector<std::string>& words) {
  if (name.empty()) return Error("username not empty!");
  if (folder.empty() || folder.front() != '/') return Error(Sprintf("folder [%s] is not a path from the root!", folder));
  std::vector<std::string> kept;
  for (const std::string& word : words) {
    // The rights themselves are not used, only whether the word is known. What is stored is the
    // word.
    if (Result<sftp::Rights> rights = sftp::RightsOf(word); !rights.Ok()) {
      return Error(Sprintf("permission word error:%s", rights.Error()));
    }
    if (std::find(kept.begin(), kept.end(), word) == kept.end()) kept.push_back(word);
  }
  // The cleaned path is the key that gets stored and the form that existing entries are compared
  // in. It must be worked out once, before the loop, so that both uses agree.
  const std::string cleaned = sftp::CleanAbsPath(folder);
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("set permissions of [%s] failed:%s", name, edit.Error()));
  bool found = false;
  // Every account of the name: one login cannot tell them apart when they share a root.
  for (auto& account : edit.Value().Record().Users) {
    if (account.Name != name) continue;
    found = true;
    if (!account.Permissions) account.Permissions.emplace();
    auto& folders = *account.Permissions;
    // The folder's entry under any spelling ("/a/" for "/a") goes: it is the same folder.
    std::erase_if(folders, [&](const auto& entry) { return sftp::CleanAbsPath(entry.first) == cleaned; });
    // With entries "/a" and "/a/" in the file and "/a/" typed, both were erased above and a single
    // "/a" is written here. Without words nothing is put back, which is how an entry is removed.
    if (!kept.empty()) folders[cleaned] = kept;
  }
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  // Reached only when an account matched. The changes so far were made to the record in memory,
  // and this call is what writes them.
  if (auto err = edit.Value().Save(StructToMap2(edit.Value().Record()))) {
    return Error(Sprintf("set permissions of [%s] failed:%s", name, err));
  }
  Logger().Infof("set permissions of [%s] on [%s] success!", name, cleaned);
  return Error();
}

// Both limits are set on each call, so a limit that should stay must be typed again. For example
// "0" and "100" remove the byte limit and set 100 files. Both numbers are parsed before the
// configuration is opened, so one bad number changes neither.
Error Application::SetQuota(const std::string& name, const std::string& bytes, const std::string& files) {
  if (name.empty()) return Error("username not empty!");
  int64_t byteQuota = 0;
  int64_t fileQuota = 0;
  if (!ParseCount(bytes, byteQuota)) return Error(Sprintf("quota bytes [%s] is not a whole number!", bytes));
  if (!ParseCount(files, fileQuota)) return Error(Sprintf("quota files [%s] is not a whole number!", files));
  auto edit = EditConfig();
  if (!edit.Ok()) return Error(Sprintf("set quota of [%s] failed:%s", name, edit.Error()));
  bool found = false;
  for (auto& account : edit.Value().Record().Users) {
    if (account.Name != name) continue;
    found = true;
    // 0 is no quota, which the key's absence says.
    account.QuotaBytes = byteQuota > 0 ? std::optional(byteQuota) : std::nullopt;
    // Treated like the byte limit above: an empty optional means no limit, and ShowUser prints it
    // as "none".
    account.QuotaFiles = fileQuota > 0 ? std::optional(fileQuota) : std::nullopt;
  }
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  if (auto err = edit.Value().Save(StructToMap2(edit.Value().Record()))) {
    return Error(Sprintf("set quota of [%s] failed:%s", name, err));
  }
  Logger().Infof("set quota of [%s] to %d bytes and %d files success!", name, byteQuota, fileQuota);
  return Error();
}

}  // namespace corvane::main
