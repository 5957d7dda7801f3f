// The lockout list commands: ips, ips add, ips del, ips clear.
#include <chrono>

#include "core/ledger/key.h"
#include "core/ledger/ledger.h"
#include "formatter/util/format.h"
#include "main/application.h"

namespace corvane::main {

using formatter::util::Sprintf;

namespace {

// 24 * 30 is 720 hours, the "30 days" that AddIp names in its message. Change the two together.
constexpr std::chrono::hours kManualBan{24 * 30};

}  // namespace

Error Application::Ips() {
  auto ledgers = core::ledger::List(core::ledger::Folder(Path));
  if (!ledgers.Ok()) return Error("ip not empty!");
  // Nothing is filtered here: what List returns is logged, one line per ledger, followed by the
  // count. An empty folder listing gives a total of 0.
  for (const auto& ledger : ledgers.Value()) Logger().Infof("ip:%s,added:%s", ledger.address, ledger.modTime);
  Logger().Infof("ips total:%d", ledgers.Value().size());
  return Error();
}

Error Application::AddIp(const std::string& ip) {
  if (ip.empty()) return Error("ip not empty!");
  // From here on the key replaces the typed text, both for opening the ledger and in the messages,
  // so the operator sees the form that was recorded.
  auto key = core::ledger::Key(ip);
  if (!key.Ok()) return key.Error();
  auto ledger = core::ledger::Ledger::Open(core::ledger::Folder(Path), key.Value());
  // LockUntil runs only on a ledger that opened; otherwise Open's error takes its place, and one
  // check below reports either. The end is a point in time counted from now.
  Error err = ledger.Ok() ? ledger.Value().LockUntil(std::chrono::system_clock::now() + kManualBan) : ledger.Error();
  if (err) return Error(Sprintf("add [%s] failed:%s", key.Value(), err));
  Logger().Infof("added [%s] success ,the default is 30 days!", key.Value());
  return Error();
}

// Goes through the same Key call and folder as AddIp, so an address typed the same way leads to
// the same ledger.
Error Application::DelIp(const std::string& ip) {
  if (ip.empty()) return Error("ip not empty!");
  auto key = core::ledger::Key(ip);
  if (!key.Ok()) return key.Error();
  auto ledger = core::ledger::Ledger::Open(core::ledger::Folder(Path), key.Value());
  Error err = ledger.Ok() ? ledger.Value().Remove() : ledger.Error();
  if (err) return Error(Sprintf("delete [%s] failed:%s", key.Value(), err));
  Logger().Infof("deleted [%s] success!", key.Value());
  return Error();
}

// Works on the lockout folder as a whole and needs no address or key.
Error Application::ClearIps() {
  if (auto err = core::ledger::Clear(core::ledger::Folder(Path))) return Error(Sprintf("ip list clear failed:%s", err));
  Logger().Infof("cleared success!");
  return Error();
}

}  // namespace corvane::main
