/*
 * Runs a service as an Upstart job. Install renders the job template with the service's summary
 * and executable path, writes it below /etc/init and has initctl reload its configuration; every
 * other operation first checks that the job file is installed and then goes through initctl. The
 * job file is the only state kept here, and its name without .conf is the job name given to
 * initctl.
 */
#include <string>
#include <vector>

#include "formatter/util/format.h"
#include "service/files.h"
#include "service/platform.h"
#include "service/platforms.h"
#include "service/quote.h"

namespace corvane::service {
namespace {

using formatter::util::Sprintf;

// Started with the multi-user runlevels, respawned when it fails (a clean exit after a stop
// is normal), its output kept in /var/log/upstart/.
constexpr const char* kJob =
    "description %s\n"
    "\n"
    "start on filesystem or runlevel [2345]\n"
    "stop on runlevel [!2345]\n"
    "\n"
    "respawn\n"
    "respawn limit 10 5\n"
    "normal exit 0\n"
    "console log\n"
    "umask 022\n"
    "\n"
    "exec %s\n";

class UpstartService : public PlatformService {
 public:
  using PlatformService::PlatformService;

  std::string Platform() const override { return "linux-upstart"; }

  Error Install() override {
    auto exe = Executable();
    if (!exe.Ok()) return exe.Error();
    const std::string& path = exe.Value();
    // Upstart runs a plain exec line directly but hands one with shell characters, quotes among
    // them, to a shell, so only a path that needs quoting gets it.
    std::string job = Sprintf(kJob, UpstartString(Summary()), IsPlainWord(path) ? path : ShellQuote(path));
    // A wait of 20 puts the line "kill timeout 20" ahead of the exec line; zero or less adds
    // nothing and leaves Upstart's default.
    if (config_.StopWaitSeconds > 0) job.insert(job.find("exec "), Sprintf("kill timeout %d\n", config_.StopWaitSeconds));
    return InstallFile(JobPath(), job, 0644, {{"initctl", "reload-configuration"}});
  }

  Error Uninstall() override {
    if (auto err = CheckInstalled(JobPath())) return err;
    // The file has to be gone before the reload, or Upstart would read the job in again. When the
    // reload fails, the file stays removed and the error is returned.
    if (auto err = RemoveFile(JobPath())) return err;
    return Exec({"initctl", "reload-configuration"});
  }

  Error Start() override { return Control("start"); }
  Error Stop() override { return Control("stop"); }
  Error Restart() override { return Control("restart"); }

  // initctl status answers "corvane start/running, process 1234" or "corvane stop/waiting".
  Result<State> Status() override {
    if (auto err = CheckInstalled(JobPath())) return err;
    std::vector<std::string> argv = {"initctl", "status", config_.Name};
    auto result = Query(argv);
    if (!result.Ok()) return result.Error();
    // The output is read only after a successful exit, so a failed query becomes an error and not
    // a state.
    if (auto err = CheckExit(argv, result.Value())) return err;
    const std::string& out = result.Value().output;
    if (out.find("start/running") != std::string::npos) return State::kRunning;
    if (out.find("stop/waiting") != std::string::npos) return State::kStopped;
    // States in between, such as "start/pre-start" or "stop/killed", are neither running nor
    // stopped.
    return State::kUnknown;
  }

 private:
  std::string JobPath() const { return HostPath("/etc/init/" + config_.Name + ".conf"); }

  Error Control(const std::string& verb) {
    if (auto err = CheckInstalled(JobPath())) return err;
    return Exec({"initctl", verb, config_.Name});
  }
};

}  // namespace

std::unique_ptr<Service> NewUpstart(Interface& callbacks, Config config, Host host) {
  return std::make_unique<UpstartService>(callbacks, std::move(config), std::move(host));
}

}  // namespace corvane::service
