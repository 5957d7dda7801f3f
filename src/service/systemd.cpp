#include <string>

#include "formatter/util/format.h"
#include "service/files.h"
#include "service/platform.h"
#include "service/platforms.h"
#include "service/quote.h"

namespace corvane::service {
namespace {

using formatter::util::Sprintf;

// A simple daemon in the foreground: the manager keeps its output in the journal, stops it
// with SIGTERM, has it read its configuration again with SIGHUP (systemctl reload), and
// brings it back when it fails (a clean exit after a stop is no failure).
constexpr const char* kUnit =
    "[Unit]\n"
    "Description=%s\n"
    "ConditionFileIsExecutable=%s\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=%s\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "LimitNOFILE=65536\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

class SystemdService : public PlatformService {
 public:
  using PlatformService::PlatformService;

  std::string Platform() const override { return "linux-systemd"; }

  Error Install() override {
    auto exe = Executable();
    if (!exe.Ok()) return exe.Error();
    std::string unit = Sprintf(kUnit, SystemdText(Summary()), SystemdText(exe.Value()), SystemdWord(exe.Value()));
    if (config_.StopWaitSeconds > 0) {
      unit.insert(unit.find("Restart="), Sprintf("TimeoutStopSec=%d\n", config_.StopWaitSeconds));
    }
    return InstallFile(UnitPath(), unit, 0644, {{"systemctl", "daemon-reload"}, {"systemctl", "enable", UnitName()}});
  }

  Error Uninstall() override {
    if (auto err = CheckInstalled(UnitPath())) return err;
    if (auto err = Exec({"systemctl", "disable", UnitName()})) return err;
    if (auto err = RemoveFile(UnitPath())) return err;
    return Exec({"systemctl", "daemon-reload"});
  }

  Error Start() override { return Control("start"); }
  Error Stop() override { return Control("stop"); }
  Error Restart() override { return Control("restart"); }

  Result<State> Status() override {
    if (auto err = CheckInstalled(UnitPath())) return err;
    // is-active answers with a non-zero status for every state but active; the word counts.
    auto result = Query({"systemctl", "is-active", UnitName()});
    if (!result.Ok()) return result.Error();
    std::string word = result.Value().output;
    while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
    if (word == "active" || word == "reloading") return State::kRunning;
    if (word == "inactive" || word == "failed") return State::kStopped;
    if (word == "activating" || word == "deactivating") return State::kUnknown;
    return Error(Sprintf("systemctl is-active %s: unknown state %q", UnitName(), word));
  }

 private:
  std::string UnitName() const { return config_.Name + ".service"; }
  std::string UnitPath() const { return HostPath("/etc/systemd/system/" + UnitName()); }

  Error Control(const std::string& verb) {
    if (auto err = CheckInstalled(UnitPath())) return err;
    return Exec({"systemctl", verb, UnitName()});
  }
};

}  // namespace

std::unique_ptr<Service> NewSystemd(Interface& callbacks, Config config, Host host) {
  return std::make_unique<SystemdService>(callbacks, std::move(config), std::move(host));
}

}  // namespace corvane::service
