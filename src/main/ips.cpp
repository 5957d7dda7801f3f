// The lockout list commands: ips, ips add, ips del, ips clear.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "main/address.h"
#include "main/application.h"
#include "system/file/file.h"

namespace corvane::main {

using formatter::util::Sprintf;

namespace {

constexpr std::chrono::hours kManualBan{24 * 30};

// Removes path and everything below it; a missing path counts as removed.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? Error::FromErrno(ec.value(), "unlinkat", path) : Error();
}

}  // namespace

Error Application::Ips() {
  auto walk = system::file::WalkAllFiles(ledgerDir(), ".log");
  if (walk.err) return Error("ip not empty!");
  for (const auto& file : walk.files) {
    Logger().Infof("ip:%s,added:%s", formatter::util::ToArray(file.Name, ".log")[0], file.ModTime);
  }
  Logger().Infof("ips total:%d", walk.files.size());
  return Error();
}

Error Application::AddIp(const std::string& ip) {
  if (ip.empty()) return Error("ip not empty!");
  auto key = LedgerKey(ip);
  if (!key.ok()) return key.error();
  auto until = std::chrono::system_clock::now() + kManualBan;
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  std::string ledger = ledgerDir() + key.value() + ".log";
  if (auto err = system::file::WriteDirFile(ledger, formatter::util::ToString(nanos))) {
    return Error(Sprintf("add [%s] failed:%s", key.value(), err));
  }
  Logger().Infof("added [%s] success ,the default is 30 days!", key.value());
  return Error();
}

Error Application::DelIp(const std::string& ip) {
  if (ip.empty()) return Error("ip not empty!");
  auto key = LedgerKey(ip);
  if (!key.ok()) return key.error();
  if (auto err = RemoveAll(ledgerDir() + key.value() + ".log")) {
    return Error(Sprintf("delete [%s] failed:%s", key.value(), err));
  }
  Logger().Infof("deleted [%s] success!", key.value());
  return Error();
}

Error Application::ClearIps() {
  if (auto err = RemoveAll(ledgerDir())) return Error(Sprintf("ip list clear failed:%s", err));
  std::error_code ignored;
  std::filesystem::create_directories(ledgerDir(), ignored);
  Logger().Infof("cleared success!");
  return Error();
}

}  // namespace corvane::main
