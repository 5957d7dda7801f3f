// The commands on when and where an account logs in: users expire, users allow, users show.
#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/net/address_list.h"
#include "core/sftp/account_rules.h"
#include "core/sftp/config.h"
#include "formatter/util/escape.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/application.h"

namespace corvane::main {

using formatter::util::Sprintf;

namespace {

// Applies change to every account of the name, since every one of them could log in, and
// saves the file; what names the command in a failure ("expire [alice] failed:...").
Error changeAccounts(Result<core::sftp::ConfigEdit> edit, const std::string& name, const char* what,
                     const std::function<void(core::sftp::Users&)>& change) {
  // EditConfig runs in the caller's argument list, so its failure arrives here as a value and is
  // reported under the command's own name. The edit is owned by this function and goes away when
  // it returns.
  if (!edit.Ok()) return Error(Sprintf("%s [%s] failed:%s", what, name, edit.Error()));
  bool found = false;
  for (auto& account : edit.Value().Record().Users) {
    if (account.Name != name) continue;
    found = true;
    change(account);
  }
  // Checked before Save, so an unknown name ends the command without a save.
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  // One save after the loop covers the accounts changed above. The whole record is written back,
  // not just the changed field.
  if (Error err = edit.Value().Save(formatter::util::StructToMap2(edit.Value().Record()))) {
    return Error(Sprintf("%s [%s] failed:%s", what, name, err));
  }
  return Error();
}

// Puts one blank between words, by looking at whether out has text yet: {"a", "b"} gives "a b",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

// The day is checked before the configuration is opened, so a mistyped date neither waits for the
// file's lock nor changes an account. The success line is logged only once the save has worked.
Error Application::ExpireUser(const std::string& name, const std::string& day) {
  if (name.empty()) return Error("username not empty!");
  const bool never = day == "never";
  if (!never) {
    // Only the verdict of ExpiryEnd matters here. The time it works out is dropped, and the day is
    // stored below as the text that was typed.
    Result<std::chrono::system_clock::time_point> end = core::sftp::ExpiryEnd(day);
    if (!end.Ok()) return Error(Sprintf("date error:%s", end.Error()));
  }
  Error err = changeAccounts(EditConfig(), name, "expire", [&](core::sftp::Users& account) {
    if (never) {
      // An empty optional stands for no last day, and ShowUser prints it as "never". The word
      // itself is not stored.
      account.Expires.reset();
    } else {
      account.Expires = day;
    }
  });
  if (err) return err;
  if (never) {
    Logger().Infof("removed expires for [%s] success!", name);
  } else {
    Logger().Infof("set expires [%s] for [%s] success!", day, name);
  }
  return Error();
}

// Works in three steps: drop repeats, check the list, then store it in the accounts of the name.
// The given list replaces the old one and is not added to it, so an operator must name the
// addresses that should stay.
Error Application::AllowUser(const std::string& name, const std::vector<std::string>& addresses) {
  if (name.empty()) return Error("username not empty!");
  std::vector<std::string> entries;  // each once, in the order given
  for (const std::string& address : addresses) {
    // Compares the text as typed, so two spellings of one address both stay.
    if (std::find(entries.begin(), entries.end(), address) == entries.end()) entries.push_back(address);
  }
  const bool any = std::find(entries.begin(), entries.end(), "any") != entries.end();
  if (any && entries.size() > 1) return Error("address error:\"any\" stands alone");
  if (!any) {
    // "any" is this command's own word and is kept away from Parse. The parsed list serves as a
    // check alone; the typed entries are what gets saved.
    Result<core::net::AddressList> list = core::net::AddressList::Parse(entries);
    if (!list.Ok()) return Error(Sprintf("address error:%s", list.Error()));
  }
  Error err = changeAccounts(EditConfig(), name, "allow", [&](core::sftp::Users& account) {
    if (any) {
      account.AllowFrom.reset();
    } else {
      account.AllowFrom = entries;
    }
  });
  if (err) return err;
  if (any) {
    Logger().Infof("removed allow_from for [%s] success!", name);
  } else {
    Logger().Infof("set allow_from [%s] for [%s] success!", joined(entries), name);
  }
  return Error();
}

// Reads Settings, the configuration as loaded when this process started, and so takes no lock.
// Accounts sharing the name are printed one after another, each as a full block of lines.
Error Application::ShowUser(const std::string& name) {
  if (name.empty()) return Error("username not empty!");
  bool found = false;
  for (const auto& account : Settings.Users) {
    if (account.Name != name) continue;
    found = true;
    using formatter::util::Escape;
    Logger().Infof("name: %s", Escape(account.Name));
    Logger().Infof("root: %s", Escape(account.Root));
    Logger().Infof("enabled: %v", account.Enabled);
    Logger().Infof("uid: %d", account.Uid);
    Logger().Infof("gid: %d", account.Gid);
    Logger().Infof("remark: %s", Escape(account.Remark));
    Logger().Infof("keys: %d", account.Keys.size());
    // An account without a permissions entry prints "all"; one that has it prints the folders and
    // their words as JSON on one line.
    Logger().Infof("permissions: %s", account.Permissions ? nlohmann::json(*account.Permissions).dump() : "all");
    Logger().Infof("quota_bytes: %s", account.QuotaBytes ? std::to_string(*account.QuotaBytes) : "none");
    Logger().Infof("quota_files: %s", account.QuotaFiles ? std::to_string(*account.QuotaFiles) : "none");
    Logger().Infof("expires: %s", Escape(account.Expires.value_or("never")));
    Logger().Infof("allow_from: %s", Escape(account.AllowFrom ? joined(*account.AllowFrom) : "any"));
    // The account's own value wins. Without one the server-wide number decides, where anything
    // above 0 means on; RulesOf below is given the same fallback.
    Logger().Infof("atomic_uploads: %v", account.AtomicUploads.value_or(Settings.AtomicUploads > 0));
    // What the file holds but the server would refuse to run with.
    Result<core::sftp::AccountRules> rules = core::sftp::RulesOf(account, Settings.AtomicUploads > 0);
    // A refused account is logged as an error but does not stop the loop or fail the command, so
    // the remaining accounts of the name are still shown.
    if (!rules.Ok()) Logger().Errorf("settings of [%s] cannot be used:%s", name, rules.Error());
  }
  if (!found) return Error(Sprintf("user [%s] not exist!", name));
  return Error();
}

}  // namespace corvane::main
